// orvane-node join as a subprocess on a guest laid out in a scratch
// directory: the cluster OpenBao is a real HTTPS server reached only
// through the dumbpipe stand-in, the readiness notice arrives on a real
// unix datagram socket, and the apiserver link's peer is a plain listener
// the test owns. Shared by the end-to-end test and the measurement program.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "tests/support/free_port.h"
#include "tests/support/join_fixture.h"
#include "tests/support/notify_listener.h"
#include "tests/support/test_server.h"

extern char** environ;

namespace orvane::nodejoin::testing {

// Moves the calling thread, and everything it starts from now on, into a
// network namespace of its own with lo up, so that `ip` changes only that
// namespace. Returns why it could not, or "" once it has. Only for root.
inline std::string enterPrivateNetwork() {
  static const std::string why = [] () -> std::string {
    if (::geteuid() != 0) return "needs root to make a network namespace";
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    // A new namespace's lo is down; bring it up without `ip`, so that
    // 127.0.0.1 works whatever the tools.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 &&
              (req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &req) == 0);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!up) {
      std::fprintf(stderr, "cannot bring lo up in the new network namespace: %s\n", std::strerror(err));
      std::abort();
    }
    return "";
  }();
  return why;
}

inline bool onLoopback(const std::string& address) {
  base::RunOutput o = base::RunProcess(base::Context::Background(), "ip", {"-4", "-o", "addr", "show", "dev", "lo"});
  return o.out.find(" " + address + "/32 ") != std::string::npos;
}

// A TCP listener on 127.0.0.1 at a free port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Whether a connection arrives within the wait.
  bool accepted(int waitMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return false;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using orvane::testing::freePort;

inline bool connects(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One guest, its cluster and its service manager.
class JoinScenario {
 public:
  // advertise: the apiserver link's address; 127.0.0.1 needs no alias.
  // extra: more members of the configuration file.
  JoinScenario(std::string orvaneNode, std::string dumbpipe, std::string advertise,
               const nlohmann::json& extra = nlohmann::json::object())
      : orvaneNode_(std::move(orvaneNode)),
        advertise_(std::move(advertise)),
        guest_(dir_),
        notify_(dir_ / "notify.sock") {
    apiserverPort_ = freePort();
    Guest& g = guest_;
    g.cfg.DumbpipePath = std::move(dumbpipe);
    g.cfg.OpenBaoLinkAddress = "127.0.0.1:" + std::to_string(freePort());
    json fields = Cluster::fields(advertise_);
    fields["apiserverPort"] = apiserverPort_;
    serveCluster(server_, Cluster::entryJSON(fields));
    g.provision(server_.caPEM());
    g.installHelper();
    writeFile(dir_ / "peers", "obticket 127.0.0.1:" + std::to_string(server_.port()) +
                                  "\napiticket 127.0.0.1:" + std::to_string(apiserverPeer_.port()) + "\n");
    const nodeagent::Config& c = g.cfg;
    json file{{"nodeDir", c.NodeDir},
              {"k3sDataDir", c.K3sDataDir},
              {"k3sNodePasswordPath", c.K3sNodePasswordPath},
              {"doneStamp", c.DoneStamp},
              {"guestLoginHelperPath", c.GuestLoginHelperPath},
              {"dumbpipePath", c.DumbpipePath},
              {"openBaoLinkAddress", c.OpenBaoLinkAddress}};
    file.update(extra);
    writeFile(configPath(), file.dump());
  }

  using json = nlohmann::json;

  const nodeagent::Config& cfg() const { return guest_.cfg; }
  std::string configPath() const { return dir_ / "join.json"; }
  std::string dumbpipeLog() const { return dir_ / "dumbpipe-starts"; }
  orvane::testing::BaoTestServer& server() { return server_; }
  Listener& apiserverPeer() { return apiserverPeer_; }
  const std::string& advertise() const { return advertise_; }
  int apiserverPort() const { return apiserverPort_; }

  // Starts `orvane-node join --config PATH`; its standard error is kept.
  bool start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
    }
    env.push_back("NOTIFY_SOCKET=" + notify_.address());
    env.push_back("FAKE_DUMBPIPE_PEERS=" + dir_ / "peers");
    env.push_back("FAKE_DUMBPIPE_LOG=" + dumbpipeLog());
    base::ProcessOptions opts;
    opts.stdoutMode = base::Stream::Null;
    opts.stderrMode = base::Stream::Capture;
    opts.env = env;
    started_ = std::chrono::steady_clock::now();
    auto p = base::Process::Start(base::Context::Background(), orvaneNode_,
                                  {"join", "--config", configPath()}, opts);
    if (!p.ok()) return false;
    join_ = std::move(*p);
    return true;
  }

  // The readiness datagram, and how long after the start it came.
  struct Ready {
    std::optional<std::string> datagram;
    std::chrono::microseconds after{};
  };
  Ready waitReady(int waitMs = 10000) {
    Ready r;
    r.datagram = notify_.receive(waitMs);
    r.after = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_);
    return r;
  }

  // Memory of the running join in KiB: the peak resident set (VmHWM),
  // its private anonymous part now (RssAnon) and its proportional share
  // (Pss, shared library pages divided among their users).
  struct Memory {
    long peakKiB = -1, anonKiB = -1, pssKiB = -1;
  };
  Memory memory() const {
    Memory m;
    const std::string proc = "/proc/" + std::to_string(join_->pid());
    auto field = [](const std::string& file, const char* key) {
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
      }
      return -1L;
    };
    m.peakKiB = field(proc + "/status", "VmHWM:");
    m.anonKiB = field(proc + "/status", "RssAnon:");
    m.pssKiB = field(proc + "/smaps_rollup", "Pss:");
    return m;
  }

  pid_t pid() const { return join_->pid(); }

  // CPU time the join has used so far, all its threads together (also
  // those that have ended), in milliseconds.
  double cpuMs() const {
    clockid_t clock;
    timespec used{};
    if (::clock_getcpuclockid(join_->pid(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
      return -1;
    }
    return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
  }

  // SIGTERM, then the exit: no error for status 0.
  base::Error stop(std::string* stderrText) {
    join_->signal(SIGTERM);
    base::Error e = join_->wait();
    *stderrText = join_->stderrText();
    join_.reset();
    return e;
  }

  // Pids of the dumbpipe children started so far, once there are at least
  // n of them (or after five seconds).
  std::vector<pid_t> dumbpipePids(size_t n) const {
    std::vector<pid_t> pids = dumbpipePids();
    for (int i = 0; i < 1000 && pids.size() < n; ++i, pids = dumbpipePids()) ::usleep(5000);
    return pids;
  }
  // Pids of the dumbpipe children started so far.
  std::vector<pid_t> dumbpipePids() const {
    std::vector<pid_t> out;
    std::ifstream in(dumbpipeLog());
    std::string line;
    while (std::getline(in, line)) out.push_back(std::stoi(line));
    return out;
  }
  // Kills the dumbpipe children started so far, which outlive a join that
  // did not stop them.
  void killDumbpipes() const {
    for (pid_t pid : dumbpipePids()) ::kill(pid, SIGKILL);
  }

 private:
  std::string orvaneNode_;
  std::string advertise_;
  TempDir dir_;
  orvane::testing::BaoTestServer server_;
  Listener apiserverPeer_;
  Guest guest_;
  orvane::testing::NotifyListener notify_;
  int apiserverPort_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<base::Process> join_;
};

}  // namespace orvane::nodejoin::testing
