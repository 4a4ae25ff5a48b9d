// Measures orvane-node join end to end: time from the start to READY=1 with
// OpenBao answering at once, the CPU time used by then, and the memory of
// the running join. Not a test; run by hand:
//   orvane-nodejoin-measure [RUNS] [LINK_WAIT_INTERVAL_MS] [--show-log]
// The interval is the pause after a login attempt that found the OpenBao
// link not yet listening (the configuration's default is 500).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/nodejoin/join_harness.h"

using orvane::nodejoin::testing::enterPrivateNetwork;
using orvane::nodejoin::testing::JoinScenario;

namespace {

struct Sample {
  double readyMs, cpuMs;
  JoinScenario::Memory mem;
  bool retried;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* what, const std::vector<Sample>& v) {
  std::vector<double> ready, cpu;
  long peak = 0, anon = 0, pss = 0;
  int retried = 0;
  for (const Sample& s : v) {
    ready.push_back(s.readyMs);
    cpu.push_back(s.cpuMs);
    peak = std::max(peak, s.mem.peakKiB);
    anon = std::max(anon, s.mem.anonKiB);
    pss = std::max(pss, s.mem.pssKiB);
    retried += s.retried;
  }
  std::printf("%-10s runs=%zu ready ms min=%.1f median=%.1f max=%.1f | cpu ms median=%.1f | "
              "KiB max: VmHWM=%ld RssAnon=%ld Pss=%ld | runs with a login retry=%d\n",
              what, v.size(), *std::min_element(ready.begin(), ready.end()), median(ready),
              *std::max_element(ready.begin(), ready.end()), median(cpu), peak, anon, pss, retried);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string interval = argc > 2 ? argv[2] : "500";
  const bool showLog = argc > 3 && std::strcmp(argv[3], "--show-log") == 0;
  std::string advertise = "10.43.0.1";
  if (std::string why = enterPrivateNetwork(); !why.empty()) {
    std::printf("note: %s; the apiserver link uses 127.0.0.1\n", why.c_str());
    advertise = "127.0.0.1";
  }
  std::vector<Sample> fetch, shortCut;
  for (int i = 0; i < runs; ++i) {
    JoinScenario s(ORVANE_NODE_BIN, FAKE_DUMBPIPE_BIN, advertise, {{"linkWaitIntervalMs", std::stol(interval)}});
    for (std::vector<Sample>* into : {&fetch, &shortCut}) {
      if (!s.start()) return 1;
      JoinScenario::Ready r = s.waitReady();
      if (!r.datagram) {
        std::fprintf(stderr, "no readiness notice\n");
        return 1;
      }
      const double cpu = s.cpuMs();
      // Both links up, then the memory.
      s.dumbpipePids(into == &fetch ? 2 : 4);
      const JoinScenario::Memory mem = s.memory();
      std::string log;
      if (orvane::base::Error e = s.stop(&log)) {
        std::fprintf(stderr, "join ended with %s\n%s", e.message().c_str(), log.c_str());
        return 1;
      }
      into->push_back({r.after.count() / 1000.0, cpu, mem,
                       log.find("has not answered yet") != std::string::npos});
      if (showLog && i == 0) std::printf("--- log ---\n%s-----------\n", log.c_str());
    }
  }
  report("fetch", fetch);
  report("short cut", shortCut);
  return 0;
}
