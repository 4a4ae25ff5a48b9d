// Measures orvane-node join end to end: time from the start to READY=1 with
// OpenBao answering at once, the CPU time used by then, and the memory of
// the running join. Not a test; run by hand:
//   orvane-nodejoin-measure [RUNS] [LINK_WAIT_INTERVAL_MS] [--show-log]
//                           [--smaps] [--node PROGRAM]...
// The interval is the pause after a login attempt that found the OpenBao
// link not yet listening (the configuration's default is 500). --node runs
// PROGRAM in place of orvane-node with the same arguments: another build to
// compare with, or a wrapper script that puts strace or perf in front of
// it. Given more than once, the programs take turns in every round, so
// that each sees the same load on the machine. --smaps prints the resident
// memory of the first fetch's join by mapping, largest first.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/join_harness.h"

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

void report(const std::string& what, const std::vector<Sample>& v) {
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
              what.c_str(), v.size(), *std::min_element(ready.begin(), ready.end()), median(ready),
              *std::max_element(ready.begin(), ready.end()), median(cpu), peak, anon, pss, retried);
}

// Resident KiB by mapped file ("[anon]" for the rest) from /proc/PID/smaps.
void printSmaps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> rss;
  std::string line, name = "[anon]";
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      rss[name] += std::stol(line.substr(4));
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
               line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, name);
      if (name.empty()) name = "[anon]";
    }
  }
  std::vector<std::pair<long, std::string>> order;
  long total = 0;
  for (const auto& [file, kib] : rss) {
    order.emplace_back(kib, file);
    total += kib;
  }
  std::sort(order.rbegin(), order.rend());
  std::printf("--- resident KiB by mapping (total %ld) ---\n", total);
  for (const auto& [kib, file] : order) {
    if (kib > 0) std::printf("%7ld %s\n", kib, file.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::string interval = "500";
  bool showLog = false, smaps = false;
  std::vector<std::string> nodes;
  for (int i = 1, plain = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--show-log") == 0) {
      showLog = true;
    } else if (std::strcmp(argv[i], "--smaps") == 0) {
      smaps = true;
    } else if (std::strcmp(argv[i], "--node") == 0 && i + 1 < argc) {
      nodes.push_back(argv[++i]);
    } else if (plain++ == 0) {
      runs = std::atoi(argv[i]);
    } else {
      interval = argv[i];
    }
  }
  if (nodes.empty()) nodes.push_back(ORVANE_NODE_BIN);
  std::string advertise = "10.43.0.1";
  if (std::string why = enterPrivateNetwork(); !why.empty()) {
    std::printf("note: %s; the apiserver link uses 127.0.0.1\n", why.c_str());
    advertise = "127.0.0.1";
  }
  // Per program: the first fetch, then the short cut on the same guest.
  std::vector<std::vector<Sample>> fetch(nodes.size()), shortCut(nodes.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t n = 0; n < nodes.size(); ++n) {
      JoinScenario s(nodes[n], FAKE_DUMBPIPE_BIN, advertise,
                     {{"linkWaitIntervalMs", std::stol(interval)}});
      for (std::vector<Sample>* into : {&fetch[n], &shortCut[n]}) {
        if (!s.start()) return 1;
        // Generous: the program may run under valgrind.
        JoinScenario::Ready r = s.waitReady(120000);
        if (!r.datagram) {
          std::string log;
          orvane::base::Error e = s.stop(&log);
          std::fprintf(stderr, "no readiness notice; the join ended with \"%s\"\n%s",
                       e.message().c_str(), log.c_str());
          return 1;
        }
        const double cpu = s.cpuMs();
        // Both links up, then the memory.
        const bool first = into == &fetch[n];
        s.dumbpipePids(first ? 2 : 4);
        const JoinScenario::Memory mem = s.memory();
        if (smaps && i == 0 && first) printSmaps(s.pid());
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
  }
  for (size_t n = 0; n < nodes.size(); ++n) {
    if (nodes.size() > 1) std::printf("%s\n", nodes[n].c_str());
    report("fetch", fetch[n]);
    report("short cut", shortCut[n]);
  }
  return 0;
}
