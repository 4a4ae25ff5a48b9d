// The link argument builders, the loopback alias, the link supervisor's
// restart delays (on an injected clock) and Join's own steps.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/quote.h"
#include "internal/nodeagent/join.h"
#include "tests/support/join_fixture.h"

namespace orvane::nodeagent {
namespace {

using base::Context;
using base::Error;
using nodejoin::testing::exists;
using nodejoin::testing::Guest;
using nodejoin::testing::LogCapture;
using nodejoin::testing::readFile;
using nodejoin::testing::TempDir;
using nodejoin::testing::writeFile;
using std::chrono::seconds;
using Args = std::vector<std::string>;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not outlast
    // the change.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Signal 0 only asks whether the process exists. A zombie still does, so this is true only once
// the child has also been reaped, and ESRCH keeps a refused signal from counting as gone.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Links : public ::testing::Test {
 protected:
  // No test here may change the host's own loopback interface, so `ip` is
  // always a stand-in first on the search path: it records its arguments
  // and fails with "boom" while ipFails() exists.
  Links() : guest(dir), path_("PATH", installFakeIP(dir) + ":" + std::getenv("PATH")) {
    guest.provision("");
  }

  // Static, with the directory passed in, because it runs in the constructor's initializer list
  // before the fixture is complete. The call is recorded before the failure check, so refused
  // calls show up in ip-calls as well.
  static std::string installFakeIP(const TempDir& dir) {
    writeFile(dir / "fakebin/ip",
              "#!/bin/sh\necho \"$*\" >> '" + dir / "ip-calls" + "'\n"
              "if [ -e '" + dir / "ip-fails" + "' ]; then echo boom >&2; exit 2; fi\n",
              0755);
    return dir / "fakebin";
  }
  std::string ipFails() const { return dir / "ip-fails"; }
  std::string ipCalls() const { return dir / "ip-calls"; }

  // A dumbpipe that records its arguments and exits with status 3.
  void exitingDumbpipe() {
    guest.cfg.DumbpipePath = dir / "bin/dumbpipe";
    writeFile(guest.cfg.DumbpipePath,
              "#!/bin/sh\necho \"$*\" >> '" + childCalls() + "'\nexit 3\n", 0755);
  }
  // A dumbpipe that writes its pid and runs until it is killed.
  void lastingDumbpipe() {
    guest.cfg.DumbpipePath = dir / "bin/dumbpipe";
    // exec keeps the shell's pid, so the number written by $$ is that of the sleeping process
    // itself. Without it the sleep would be a separate process that killing the recorded pid
    // leaves running.
    writeFile(guest.cfg.DumbpipePath,
              "#!/bin/sh\necho $$ >> '" + childCalls() + "'\nexec sleep 1000\n", 0755);
  }
  std::string childCalls() const { return dir / "child-calls"; }

  // Returns only lines that end in a line feed, so a caller that polls while a child is writing
  // does not see half a pid: "12\n34" gives just "12". A missing file gives no lines.
  std::vector<std::string> lines(const std::string& path) const {
    std::vector<std::string> out;
    std::string text = readFile(path);
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

  // The port is fixed at 6443, which the expected link arguments repeat.
  void writeApiserverEnv(const std::string& address, const std::string& ticket) {
    writeFile(guest.cfg.APIServerEnvPath, "NODE_NAME=node-a\nADVERTISE_ADDRESS=" + address +
                                              "\nAPISERVER_PORT=6443\nAPISERVER_TICKET=" + ticket + "\n");
  }

  // The declaration order matters: guest and path_ are both built from dir. On the way out path_
  // goes first, so PATH is put back before the directory it points to is removed.
  TempDir dir;
  Guest guest;
  LogCapture logs;

 private:
  ScopedEnv path_;
};

TEST_F(Links, OpenBaoLinkArgsTakeTheTicketFile) {
  const std::string& path = guest.cfg.OpenBaoTicketPath;
  // No file at all and a file of nothing but white space are different errors. Around a real
  // ticket the white space is trimmed, while its case, hyphen and underscore stay as they are.
  struct Case {
    std::optional<std::string> file;
    std::string want;  // the error, or the ticket
  } cases[] = {
      {std::nullopt,
       "nodeagent: reading the OpenBao ticket " + path + ": open " + path + ": no such file or directory"},
      {" \n\t", "nodeagent: the OpenBao ticket " + path + " is empty"},
      {"  Any-Ticket_text\n", "Any-Ticket_text"},
  };
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    if (c.file) writeFile(path, *c.file);
    base::Result<Args> got = openBaoLinkArgs(guest.cfg);
    // A case that goes the wrong way fails in either branch, since want is then an error text
    // compared with arguments, or a ticket compared with an error.
    if (got.ok()) {
      EXPECT_EQ(*got, (Args{"connect-tcp", "--addr", guest.cfg.OpenBaoLinkAddress, c.want}));
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(Links, ApiserverLinkArgsCheckTheFileAndMakeTheAlias) {
  const std::string& path = guest.cfg.APIServerEnvPath;
  // A missing file is not an error of its own; it reads as having no settings, so the address
  // check is the first to complain. The first three cases expect no ip call, which means all the
  // values are checked before lo is touched.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool ipFails;
    std::string want;  // the error, or the --addr value
    const char* ipCall;
  } cases[] = {
      {"no file", std::nullopt, false, "nodeagent: advertiseAddress is not an IPv4 address", ""},
      {"bad port", "ADVERTISE_ADDRESS=127.0.0.1\nAPISERVER_PORT=http\nAPISERVER_TICKET=abc\n", false,
       "nodeagent: apiserverPort is not a port", ""},
      {"no ticket", "ADVERTISE_ADDRESS=127.0.0.1\nAPISERVER_PORT=6443\n", false,
       "nodeagent: apiserverTicket is not a ticket", ""},
      {"address already on lo", "ADVERTISE_ADDRESS=127.0.0.1\nAPISERVER_PORT=6443\nAPISERVER_TICKET=abc\n",
       true, "127.0.0.1:6443", ""},
      {"alias added", "ADVERTISE_ADDRESS=10.255.77.1\nAPISERVER_PORT=6443\nAPISERVER_TICKET=abc\n", false,
       "10.255.77.1:6443", "addr add 10.255.77.1/32 dev lo\n"},
      {"alias refused", "ADVERTISE_ADDRESS=10.255.77.1\nAPISERVER_PORT=6443\nAPISERVER_TICKET=abc\n", true,
       "nodeagent: adding 10.255.77.1/32 to lo: nodeagent: ip addr add 10.255.77.1/32 dev lo: boom",
       "addr add 10.255.77.1/32 dev lo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::unlink(ipCalls().c_str());
    if (c.file) writeFile(path, *c.file);
    ::unlink(ipFails().c_str());
    if (c.ipFails) writeFile(ipFails(), "");
    base::Result<Args> got = apiserverLinkArgs(guest.cfg);
    if (got.ok()) {
      EXPECT_EQ(*got, (Args{"connect-tcp", "--addr", c.want, "abc"}));
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
    EXPECT_EQ(readFile(ipCalls()), c.ipCall);
  }

  ::unlink(path.c_str());
  ::mkdir(path.c_str(), 0700);
  // Opening a directory for reading works and the read then fails, so this reaches the error path
  // that a missing file does not, for root as well.
  EXPECT_EQ(apiserverLinkArgs(guest.cfg).error().message(),
            "nodeagent: reading " + path + ": read " + path + ": is a directory");
}

// Runs body on a thread of its own in a new network namespace whose
// loopback interface is named otherwise, so that "lo" cannot be found
// there. Returns why it could not, or "" once body has run.
std::string onAHostWithoutLo(const std::function<void()>& body) {
  std::string why;
  // unshare moves only the calling thread, so the test's own thread stays in its namespace and
  // nothing has to be put back afterwards.
  std::thread t([&] {
    if (::geteuid() != 0) {
      why = "needs root to make a network namespace";
      return;
    }
    // Root may be refused as well, for example in a container without the needed capability, so
    // this is a reason to skip and not a failure.
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    // A new namespace's lo is down, and a down interface may be renamed.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroing the request and copying at most IFNAMSIZ - 1 bytes leaves both names terminated.
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    std::strncpy(req.ifr_newname, "lo-elsewhere", IFNAMSIZ - 1);
    // The socket is only a handle for the request. If it could not be made, fd is -1 and the ioctl
    // fails, so that ends up in why too.
    if (::ioctl(fd, SIOCSIFNAME, &req) != 0) why = std::string("renaming lo: ") + std::strerror(errno);
    ::close(fd);
    if (why.empty()) body();
  });
  // The thread uses why and body by reference, so it must have ended before either goes away.
  t.join();
  return why;
}

// When lo or its addresses cannot be read, ip decides: the alias is added,
// or ip's refusal is the error.
TEST_F(Links, AnUnreadableLoopbackLeavesTheAliasToIp) {
  struct Case {
    bool ipFails;
    std::string want;
  } cases[] = {
      {false, ""},
      {true, "nodeagent: adding 10.255.77.1/32 to lo: nodeagent: ip addr add 10.255.77.1/32 dev lo: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ipFails ? "ip fails" : "ip adds it");
    ::unlink(ipCalls().c_str());
    ::unlink(ipFails().c_str());
    if (c.ipFails) writeFile(ipFails(), "");
    Error got;
    // got is filled in on the other thread and read only after that thread was joined. An empty
    // reason means the body ran, so got is then a real result.
    if (std::string why = onAHostWithoutLo([&] { got = ensureLoopbackAlias("10.255.77.1"); }); !why.empty()) {
      GTEST_SKIP() << why;
    }
    EXPECT_EQ(got.message(), c.want);
    // ip is called in both cases: failing to look at lo is treated as the alias being missing.
    EXPECT_EQ(readFile(ipCalls()), "addr add 10.255.77.1/32 dev lo\n");
  }
}

// A clock that only moves when the supervisor waits or a child "runs", and
// a sleeper that records each delay and ends the run after `stopAfter`.
class FakeTime {
 public:
  // runs[i] is how long the i-th child seems to run, and children past the end of the list take no
  // time. stopAfter counts delays, and the run ends within the last of them.
  FakeTime(std::vector<seconds> runs, size_t stopAfter)
      : runs_(std::move(runs)), stopAfter_(stopAfter), run_(base::WithCancel(Context::Background())) {}

  const Context& context() const { return run_.ctx(); }
  const std::vector<std::chrono::nanoseconds>& delays() const { return delays_; }

  // The returned functions hold a pointer to this object, so it must outlive the supervisor that
  // uses them.
  base::SteadyClock clock() {
    base::SteadyClock c;
    // Read once as a child starts and once as it ends.
    c.now = [this] {
      // The odd-numbered reads are starts and the even-numbered ones are ends. The second read
      // makes nowCalls_ 2 and adds runs_[0], the fourth adds runs_[1]. One more or one fewer read
      // per child would shift every later run time.
      if (nowCalls_++ % 2 == 1 && nowCalls_ / 2 <= runs_.size()) t_ += runs_[nowCalls_ / 2 - 1];
      return t_;
    };
    c.sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      delays_.push_back(d);
      t_ += d;
      // The delay is recorded before the cancellation, so stopAfter delays are seen in full and
      // the supervisor then gets the context's error back instead of starting another child.
      if (delays_.size() >= stopAfter_) run_.cancel();
      if (onSleep) onSleep();
      return ctx.err();
    };
    return c;
  }

  // Runs after one child has ended and before the next could start, which lets a test change files
  // in between. It may be left empty.
  std::function<void()> onSleep;

 private:
  std::vector<seconds> runs_;
  size_t stopAfter_;
  size_t nowCalls_ = 0;
  base::Clock::time_point t_{};
  std::vector<std::chrono::nanoseconds> delays_;
  base::ScopedContext run_;
};

// The delays are kept in nanoseconds, so the expected ones are converted for a direct vector
// comparison.
std::vector<std::chrono::nanoseconds> inSeconds(std::initializer_list<int> s) {
  std::vector<std::chrono::nanoseconds> out;
  for (int v : s) out.push_back(seconds(v));
  return out;
}

TEST_F(Links, AChildThatKeepsExitingWaitsLongerEachTime) {
  exitingDumbpipe();
  writeFile(guest.cfg.OpenBaoTicketPath, "obticket\n");
  // With no run times listed each child ends at once, so nothing resets the delays.
  FakeTime time({}, 8);
  superviseLink(time.context(), guest.cfg, "openbao", logs.logger(), time.clock());

  // The delay doubles up to a cap: after 16 the next would be 32, which is cut to 30 and stays
  // there. Eight delays also mean eight children, as the run ends during the eighth wait.
  EXPECT_EQ(time.delays(), inSeconds({1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(lines(childCalls()), std::vector<std::string>(8, "connect-tcp --addr " +
                                                                 guest.cfg.OpenBaoLinkAddress + " obticket"));
  const std::string log = logs.text();
  size_t at = 0;
  // Each search starts beyond the last hit, so the lines must come in this order, and the three of
  // 30s must be three separate records.
  for (const char* after : {"1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s"}) {
    const std::string line = std::string(R"(level=WARN msg="the link child exited; restarting it" link=openbao err="exit status 3" after=)") + after + "\n";
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << log;
    ++at;
  }
}

TEST_F(Links, OnlyAChildThatRanOverAMinuteStartsTheDelaysOver) {
  exitingDumbpipe();
  // In the first case the 5 second run leaves the doubling alone and the 61 second run takes it
  // back to 1. The second shows that exactly 60 seconds is not enough, and the third that the
  // reset also works from 16.
  struct Case {
    std::vector<seconds> runs;
    std::vector<std::chrono::nanoseconds> want;
  } cases[] = {
      {{seconds(0), seconds(5), seconds(61), seconds(0)}, inSeconds({1, 2, 1, 2})},
      {{seconds(0), seconds(0), seconds(60), seconds(0)}, inSeconds({1, 2, 4, 8})},
      {{seconds(0), seconds(0), seconds(0), seconds(0), seconds(0), seconds(3600), seconds(0)},
       inSeconds({1, 2, 4, 8, 16, 1, 2})},
  };
  for (const Case& c : cases) {
    // One delay per listed run, so each entry in runs is used.
    FakeTime time(c.runs, c.runs.size());
    superviseLink(time.context(), guest.cfg, "openbao", logs.logger(), time.clock());
    EXPECT_EQ(time.delays(), c.want);
  }
}

TEST_F(Links, ALinkThatCannotStartCountsAgainstTheSameDelays) {
  exitingDumbpipe();
  struct Case {
    const char* link;
    std::string err;
  } cases[] = {
      {"openbao", "nodeagent: reading the OpenBao ticket " + guest.cfg.OpenBaoTicketPath +
                      ": open " + guest.cfg.OpenBaoTicketPath + ": no such file or directory"},
      {"apiserver", "nodeagent: advertiseAddress is not an IPv4 address"},
      {"meshd", "nodeagent: unknown link meshd"},
  };
  ::unlink(guest.cfg.OpenBaoTicketPath.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    LogCapture caseLogs;
    FakeTime time({}, 3);
    superviseLink(time.context(), guest.cfg, c.link, caseLogs.logger(), time.clock());
    EXPECT_EQ(time.delays(), inSeconds({1, 2, 4}));
    const std::string line = std::string(R"(level=ERROR msg="the link cannot start" link=)") + c.link +
                             " err=" + base::Quote(c.err) + "\n";
    EXPECT_NE(caseLogs.text().find(line), std::string::npos) << line << caseLogs.text();
  }
  EXPECT_FALSE(exists(childCalls()));

  // A program that cannot be run is a child that exited at once.
  writeFile(guest.cfg.OpenBaoTicketPath, "obticket\n");
  ::chmod(guest.cfg.DumbpipePath.c_str(), 0644);
  // Mode 0644 has no execute bit, which stops root too. The second failure is logged with
  // after=2s, so failed starts lengthen the delay like exits do.
  FakeTime time({}, 2);
  superviseLink(time.context(), guest.cfg, "openbao", logs.logger(), time.clock());
  EXPECT_EQ(time.delays(), inSeconds({1, 2}));
  EXPECT_NE(logs.text().find("err=\"fork/exec " + guest.cfg.DumbpipePath + ": permission denied\" after=2s\n"),
            std::string::npos)
      << logs.text();
}

TEST_F(Links, ARestartReadsTheLinkFileAgain) {
  exitingDumbpipe();
  writeApiserverEnv("127.0.0.1", "first");
  // Two waits: the first rewrites the file before the second child starts, and the second ends the
  // run.
  FakeTime time({}, 2);
  time.onSleep = [&] { writeApiserverEnv("127.0.0.1", "second"); };
  superviseLink(time.context(), guest.cfg, "apiserver", logs.logger(), time.clock());
  EXPECT_EQ(lines(childCalls()), (std::vector<std::string>{"connect-tcp --addr 127.0.0.1:6443 first",
                                                           "connect-tcp --addr 127.0.0.1:6443 second"}));
}

TEST_F(Links, EndingTheContextKillsTheChildWithoutARestart) {
  lastingDumbpipe();
  writeFile(guest.cfg.OpenBaoTicketPath, "obticket\n");
  auto ctx = base::WithCancel(Context::Background());
  // The thread gets its own copy of the context, while cancelling stays with the object outside.
  // No clock is passed, so this test runs on the supervisor's default one.
  std::thread supervisor([&, ctx = ctx.ctx()] { superviseLink(ctx, guest.cfg, "openbao", logs.logger()); });
  while (lines(childCalls()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const pid_t child = std::stoi(lines(childCalls())[0]);
  EXPECT_FALSE(gone(child));
  ctx.cancel();
  supervisor.join();
  // superviseLink has returned by now, so the child must be reaped as well as killed; a zombie
  // would still answer signal 0.
  EXPECT_TRUE(gone(child));
  // A child killed because the context ended is not reported as one that exited, so there is no
  // restart warning.
  EXPECT_EQ(logs.text(), "");
}

// Join's checks and its failures before the readiness notice; each returns
// after both supervisors have.
TEST_F(Links, JoinFailsBeforeTheLinksAreUp) {
  lastingDumbpipe();
  // setup receives a copy of the configuration, so changes to its fields end with the case.
  // Changes to files do not, which is why the loop lays them out anew.
  struct Case {
    const char* name;
    std::function<void(Config&)> setup;
    std::string want;
  } cases[] = {
      {"invalid config", [](Config& c) { c.OpenBaoLinkAddress = "localhost:18200"; },
       "nodeagent: openBaoLinkAddress \"localhost:18200\" is not an IPv4 address and port"},
      {"no dumbpipe", [&](Config& c) { c.DumbpipePath = dir / "bin/none"; },
       "nodeagent: " + dir / "bin/none" + " is not installed"},
      {"dumbpipe not executable", [&](Config& c) { ::chmod(c.DumbpipePath.c_str(), 0644); },
       "nodeagent: " + guest.cfg.DumbpipePath + " is not installed"},
      {"empty ticket", [](Config& c) { writeFile(c.OpenBaoTicketPath, "\n"); },
       "nodeagent: the OpenBao ticket " + guest.cfg.OpenBaoTicketPath + " is empty"},
      {"no claim", [](Config& c) { ::unlink(c.ClaimDocPath.c_str()); },
       "nodeagent: " + guest.cfg.ClaimDocPath + " is missing"},
      {"bad apiserver link after the short cut", [&](Config& c) {
         // The stamp makes Join skip the fetch and go on to the links, so the bad ticket is found
         // in the file written here.
         writeFile(c.DoneStamp, "");
         writeFile(c.MeshdEnvPath, "ORVANE_MESHD_NODE_NAME=node-a\n");
         writeApiserverEnv("127.0.0.1", "NOT-A-TICKET");
       },
       "nodeagent: apiserverTicket is not a ticket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing the script again undoes the chmod of "dumbpipe not executable", which would
    // otherwise hide the errors expected from the later cases.
    lastingDumbpipe();
    guest.provision("");
    Config cfg = guest.cfg;
    c.setup(cfg);
    EXPECT_EQ(Join(Context::Background(), cfg, logs.logger()).message(), c.want);
    // A case that fails before the links start has recorded no pid and the loop does nothing.
    // Where a child did start, Join must have reaped it before returning.
    for (const std::string& pid : lines(childCalls())) EXPECT_TRUE(gone(std::stoi(pid)));
    ::unlink(childCalls().c_str());
  }
}

TEST_F(Links, JoinGoesOnWhenTheReadinessNoticeFails) {
  lastingDumbpipe();
  // With the stamp and both environment files in place Join takes the short cut, so the test needs
  // no OpenBao server.
  writeFile(guest.cfg.DoneStamp, "");
  writeFile(guest.cfg.MeshdEnvPath, "ORVANE_MESHD_NODE_NAME=node-a\n");
  writeApiserverEnv("127.0.0.1", "apiticket");
  struct Case {
    std::optional<std::string> socket;
    std::string warning;
  } cases[] = {
      {std::nullopt, ""},
      {dir / "no-such.sock", "level=WARN msg=\"sd_notify READY failed\" err=\"notify: dialing " +
                                 dir / "no-such.sock" + ": dial unixgram " + dir / "no-such.sock" +
                                 ": connect: no such file or directory\"\n"},
  };
  for (const Case& c : cases) {
    LogCapture caseLogs;
    // An optional, so that the guard can be made in either branch below and still last until the
    // end of the turn, after Join has returned.
    std::optional<ScopedEnv> env;
    if (c.socket) {
      env.emplace("NOTIFY_SOCKET", *c.socket);
    } else {
      env.emplace("NOTIFY_SOCKET", "");
    }
    auto ctx = base::WithCancel(Context::Background());
    Error result;
    std::thread join([&, ctx = ctx.ctx()] { result = Join(ctx, guest.cfg, caseLogs.logger()); });
    // Both waits are needed before the cancellation: this one shows that Join got past the notice,
    // and the next that both children have written their pids, without which the check at the end
    // could miss one.
    while (caseLogs.text().find("the join is complete") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (lines(childCalls()).size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ctx.cancel();
    join.join();
    // Ending the context is the normal way to stop, so Join returns no error. result is read only
    // after the thread that sets it was joined.
    EXPECT_EQ(result.message(), "");
    const std::string log = caseLogs.text();
    if (c.warning.empty()) {
      EXPECT_EQ(log.find("level=WARN"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
    EXPECT_NE(log.find(R"(msg="the join is complete; the links run under this service" config=)" +
                       guest.cfg.ConfigPath + "\n"),
              std::string::npos)
        << log;
    for (const std::string& pid : lines(childCalls())) EXPECT_TRUE(gone(std::stoi(pid)));
    ::unlink(childCalls().c_str());
  }
}

}  // namespace
}  // namespace orvane::nodeagent
