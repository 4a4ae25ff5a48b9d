/*
 * Checks the datagrams that Notify and Ready send to the socket named by NOTIFY_SOCKET, and the
 * errors they return when sending fails. A test binds a real listener first, points the variable
 * at it, sends, and reads the datagram back. The variable belongs to the whole process, so the
 * fixture saves it before each test and restores it afterwards.
 */
#include "internal/systemdunit/notify/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/support/notify_listener.h"
#include "tests/support/temp_dir.h"

namespace orvane::systemdunit::notify {
namespace {

using orvane::testing::TempDir;
using orvane::testing::NotifyListener;

class SystemdunitNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("NOTIFY_SOCKET");
    // saved_ stays empty when the variable was unset, so TearDown can tell that from a variable
    // set to an empty string.
    if (old != nullptr) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  // The leading @ selects Linux's abstract socket namespace, which has no file to clean up; the
  // process id keeps test programs running side by side apart.
  std::string abstractName() const {
    return "@orvane-systemdunit-test-" + std::to_string(::getpid());
  }

  TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(SystemdunitNotify, SendsOneDatagramEndingInOneLineFeed) {
  struct Case {
    std::string message;
    std::string want;
  };
  // Trailing line feeds shrink to one and inner ones stay, so "READY=1" with two becomes "READY=1"
  // with one.
  const Case cases[] = {
      {"READY=1", "READY=1\n"},
      {"READY=1\n\n", "READY=1\n"},
      {"STATUS=a\nb\n", "STATUS=a\nb\n"},
      {"", "\n"},
  };
  for (const std::string& address : {dir_ / "notify.sock", abstractName()}) {
    NotifyListener listener(address);
    ASSERT_TRUE(listener.bound()) << address;
    ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
    for (const Case& c : cases) {
      ASSERT_FALSE(Notify(c.message)) << address;
      EXPECT_EQ(listener.receive(), c.want) << address;
    }
    ASSERT_FALSE(Ready("joined the cluster; supervising the OpenBao and apiserver links"));
    EXPECT_EQ(listener.receive(),
              "READY=1\nSTATUS=joined the cluster; supervising the OpenBao and apiserver links\n");
    EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), address.c_str());  // left for later calls
  }
}

TEST_F(SystemdunitNotify, WithoutTheVariableNothingIsSent) {
  NotifyListener listener(dir_ / "notify.sock");
  ASSERT_TRUE(listener.bound());
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(Ready("status"));
  ::setenv("NOTIFY_SOCKET", "", 1);
  // An empty variable counts as unset: no error and no datagram.
  EXPECT_FALSE(Ready("status"));
  EXPECT_EQ(listener.receive(100), std::nullopt);
}

TEST_F(SystemdunitNotify, FailuresNameTheAddress) {
  const std::string missing = dir_ / "missing.sock";
  const std::string nobody = abstractName() + "-nobody";
  // 121 characters, more than the 108 bytes a Unix socket address holds on Linux, so it fails
  // before any connection is tried.
  const std::string tooLong = "/" + std::string(120, 'x');
  NotifyListener listener(dir_ / "notify.sock");
  ASSERT_TRUE(listener.bound());
  const std::string big(4 << 20, 'x');  // larger than any datagram the socket takes
  struct Case {
    std::string address;
    std::string message;
    std::string want;
  };
  // The first three rows fail while dialing. The last needs the bound listener to get past
  // connect, so that the write is what fails.
  const Case cases[] = {
      {missing, "READY=1",
       "notify: dialing " + missing + ": dial unixgram " + missing +
           ": connect: no such file or directory"},
      {nobody, "READY=1",
       "notify: dialing " + nobody + ": dial unixgram " + nobody + ": connect: connection refused"},
      {tooLong, "READY=1",
       "notify: dialing " + tooLong + ": dial unixgram " + tooLong + ": invalid argument"},
      {listener.address(), big,
       "notify: writing to " + listener.address() + ": write unixgram " + listener.address() +
           ": message too long"},
  };
  for (const Case& c : cases) {
    ::setenv("NOTIFY_SOCKET", c.address.c_str(), 1);
    EXPECT_EQ(Notify(c.message).message(), c.want);
  }
}

}  // namespace
}  // namespace orvane::systemdunit::notify
