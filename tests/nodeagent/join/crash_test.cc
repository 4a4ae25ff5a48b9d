// orvane-node join killed with SIGKILL while it writes the join secrets, at
// each system call of the write in turn, then run again: the done stamp is
// never there without every other file whole, and the second run completes
// and leaves no temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "tests/support/join_harness.h"

namespace orvane::nodejoin::testing {
namespace {

constexpr char kReady[] = "READY=1\nSTATUS=joined the cluster; supervising the OpenBao and apiserver links\n";
constexpr char kTraced[] = "openat,write,fchmod,sync_file_range,fsync,close,rename,renameat,renameat2";

// A system call of the secrets write: the index-th call of name by the
// main thread, counted from the program's start.
struct KillPoint {
  std::string name;
  int index = 0;
  std::string shown;  // the traced line, for failure messages
};

// Every regular file the join writes, with the content it must have.
std::vector<std::pair<std::string, std::string>> wantedFiles(const JoinScenario& s) {
  const nodeagent::Config& c = s.cfg();
  return {
      {c.ServerCAPath, Cluster::kServerCA},
      {c.TokenPath, std::string("K10b759b2718e628888dcfb7408f5c15d5b0d5dc9145878d93a0a5d582eb3750e39::server:") +
                        Cluster::kJoinToken},
      {c.NodePasswordPath, Cluster::kPassword},
      {c.K3sNodePasswordPath, Cluster::kPassword},
      {c.APIServerEnvPath, "NODE_NAME=node-a\nADVERTISE_ADDRESS=127.0.0.1\nAPISERVER_PORT=" +
                               std::to_string(s.apiserverPort()) + "\nAPISERVER_TICKET=apiticket\n"},
      {c.MeshdEnvPath, "ORVANE_MESHD_NODE_NAME=node-a\nORVANE_MESHD_KUBECONFIG=" + c.K3sDataDir +
                           "/agent/kubelet.kubeconfig\n"},
  };
}

// Temporary files left in the directories of the join's files.
std::vector<std::string> leftovers(const JoinScenario& s) {
  std::vector<std::string> dirs;
  for (const auto& [path, content] : wantedFiles(s)) dirs.push_back(base::path::Dir(path));
  dirs.push_back(base::path::Dir(s.cfg().DoneStamp));
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  std::vector<std::string> out;
  for (const std::string& dir : dirs) {
    auto names = base::fs::ReadDirNames(dir);
    if (!names.ok()) continue;
    for (const std::string& name : *names) {
      if (name.find(".tmp-") != std::string::npos) out.push_back(dir + "/" + name);
    }
  }
  return out;
}

// The children of pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

// Whether the started join died before it told the service manager that it
// is ready (a kill point after the write is not reached before that).
bool diedBeforeReady(JoinScenario& s) {
  for (int i = 0; i < 2000; ++i) {
    if (ended(s.pid())) return true;
    if (s.waitReady(10).datagram) return false;
  }
  return false;
}

// The program the scenario starts: orvane-node itself, or under strace
// while the file "trace" beside it holds strace's options.
class TracedJoin {
 public:
  TracedJoin() {
    writeFile(program(), "#!/bin/sh\n"
                         "if [ -s '" + optionsFile() + "' ]; then\n"
                         "  exec strace -qq $(cat '" + optionsFile() + "') " ORVANE_NODE_BIN " \"$@\"\n"
                         "fi\n"
                         "exec " ORVANE_NODE_BIN " \"$@\"\n",
              0755);
  }
  std::string program() const { return dir_ / "orvane-node"; }
  std::string log() const { return dir_ / "strace.log"; }
  void trace(const std::string& options) { writeFile(optionsFile(), options); }
  void plain() { ::unlink(optionsFile().c_str()); }

 private:
  std::string optionsFile() const { return dir_ / "trace"; }
  TempDir dir_;
};

// The system calls of the secrets write in a traced log: from the first
// temporary file to the rename of the done stamp. Only the main thread is
// traced, the one that writes; its helpers and links would otherwise take
// the injected signal at their own calls.
std::vector<KillPoint> writeCalls(const std::string& log, const std::string& stamp) {
  static const std::regex entry(R"(^(\w+)\()");
  std::map<std::string, int> seen;  // name -> calls so far
  std::vector<KillPoint> out;
  bool writing = false;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, entry)) continue;
    const std::string name = m[1];
    const int index = ++seen[name];
    if (name == "openat" && line.find(".tmp-") != std::string::npos) writing = true;
    if (!writing) continue;
    out.push_back({name, index, line});
    if (name.starts_with("rename") && line.find("\"" + stamp + "\"") != std::string::npos) return out;
  }
  return {};
}

TEST(JoinCrash, KilledWhileWritingTheSecretsThenRunAgain) {
  ASSERT_TRUE(base::LookPath("strace").ok()) << "strace is installed by scripts/install-deps.sh";
  TracedJoin join;

  // A run traced to the end shows the write's system calls.
  std::vector<KillPoint> points;
  {
    JoinScenario s(join.program(), FAKE_DUMBPIPE_BIN, "127.0.0.1");
    join.trace("-o " + join.log() + " -e trace=" + kTraced);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitReady().datagram.has_value()) << "no readiness notice from the traced run";
    for (pid_t child : childrenOf(s.pid())) ::kill(child, SIGTERM);
    std::string log;
    s.stop(&log);
    s.killDumbpipes();
    points = writeCalls(join.log(), s.cfg().DoneStamp);
  }
  ASSERT_GE(points.size(), 7u * 4) << readFile(join.log());

  for (const KillPoint& at : points) {
    SCOPED_TRACE("killed at call " + std::to_string(at.index) + " of " + at.name + ": " + at.shown);
    JoinScenario s(join.program(), FAKE_DUMBPIPE_BIN, "127.0.0.1");
    const auto files = wantedFiles(s);
    join.trace("-o /dev/null -e trace=" + at.name + " -e inject=" + at.name + ":signal=KILL:when=" +
               std::to_string(at.index));
    ASSERT_TRUE(s.start());
    const bool killed = diedBeforeReady(s);
    if (killed) {
      // The links it started outlive it and hold its standard error, as
      // they would until the service manager stops the unit's other
      // processes.
      s.killDumbpipes();
    } else {
      // The call came after the join was done: stop it as the service
      // manager would.
      for (pid_t child : childrenOf(s.pid())) ::kill(child, SIGTERM);
    }
    std::string firstLog;
    const base::Error stopped = s.stop(&firstLog);
    s.killDumbpipes();
    if (killed) {
      EXPECT_EQ(stopped.message(), "signal: killed");
    }

    // Each file is whole or absent, and the stamp only beside all of them.
    const bool stamped = exists(s.cfg().DoneStamp);
    for (const auto& [path, content] : files) {
      if (stamped) {
        EXPECT_TRUE(exists(path)) << "the stamp is there, " << path << " is not";
      }
      if (exists(path)) {
        EXPECT_EQ(readFile(path), content) << path;
      }
    }

    join.plain();
    std::string log;
    ASSERT_TRUE(s.start());
    JoinScenario::Ready ready = s.waitReady();
    ASSERT_TRUE(ready.datagram.has_value()) << "no readiness notice after the restart";
    EXPECT_EQ(*ready.datagram, kReady);
    EXPECT_EQ(s.stop(&log).message(), "");
    s.killDumbpipes();
    for (const auto& [path, content] : files) {
      EXPECT_EQ(readFile(path), content) << path;
      EXPECT_EQ(modeOf(path), 0600u) << path;
    }
    EXPECT_TRUE(exists(s.cfg().DoneStamp));
    EXPECT_EQ(leftovers(s), std::vector<std::string>{});
    for (const std::string& secret : secretTexts(s.server().caPEM())) {
      for (const std::string* out : {&firstLog, &log}) {
        EXPECT_EQ(out->find(secret), std::string::npos) << "the output holds " << secret << ":\n" << *out;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::nodejoin::testing
