/*
 * Checks the notify functions against a real datagram socket. A test binds a Listener, points
 * NOTIFY_SOCKET at its address, calls Notify or Ready and compares what arrives byte for byte.
 * With the variable unset or empty, both succeed and send nothing. The variable belongs to the
 * whole process, so the fixture saves it and puts it back.
 */
#include "internal/systemdunit/notify/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace orvane::systemdunit::notify {
namespace {

using orvane::testing::TempDir;

// A datagram socket bound the way the service manager binds its notify
// socket: at a path, or at "@name" in the abstract namespace.
class Listener {
 public:
  explicit Listener(const std::string& address) : address_(address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address must be non-empty and fit into sun_path. No terminator is copied; the zeroed
    // structure supplies it.
    std::memcpy(addr.sun_path, address.data(), address.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + address.size();
    // An abstract name starts with a zero byte and is exactly as long as the length says, so an
    // extra byte would make it another name. A path counts its terminator: "@ab" takes 3 bytes and
    // "/ab" takes 4.
    if (address[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~Listener() { ::close(fd_); }

  bool bound() const { return bound_; }
  const std::string& address() const { return address_; }

  // The next datagram, or nothing if none arrives within the wait.
  std::optional<std::string> receive(int waitMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout yields 0 and an error yields -1; both count as no datagram.
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    // A longer datagram would be cut to this size; the messages expected here are far shorter.
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

class SystemdunitNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("NOTIFY_SOCKET");
    // Staying empty for an unset variable tells it apart from one set to "", so TearDown can
    // restore either state.
    if (old != nullptr) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  std::string abstractName() const {
    // The process id keeps test programs that run at the same time from binding the same name.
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
  // Line feeds at the end shrink to one and inner ones stay. An empty message still sends a lone
  // line feed.
  const Case cases[] = {
      {"READY=1", "READY=1\n"},
      {"READY=1\n\n", "READY=1\n"},
      {"STATUS=a\nb\n", "STATUS=a\nb\n"},
      {"", "\n"},
  };
  for (const std::string& address : {dir_ / "notify.sock", abstractName()}) {
    Listener listener(address);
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
  Listener listener(dir_ / "notify.sock");
  ASSERT_TRUE(listener.bound());
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(Ready("status"));
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(Ready("status"));
  // A local datagram is queued by the time the send returns, so a short wait is enough to show
  // that none came.
  EXPECT_EQ(listener.receive(100), std::nullopt);
}

TEST_F(SystemdunitNotify, FailuresNameTheAddress) {
  const std::string missing = dir_ / "missing.sock";
  const std::string nobody = abstractName() + "-nobody";
  // These 121 bytes exceed the 108 of sun_path on Linux, so the expected error names no connect
  // step.
  const std::string tooLong = "/" + std::string(120, 'x');
  Listener listener(dir_ / "notify.sock");
  ASSERT_TRUE(listener.bound());
  const std::string big(4 << 20, 'x');  // larger than any datagram the socket takes
  struct Case {
    std::string address;
    std::string message;
    std::string want;
  };
  // A path without a file gives "no such file or directory", while an unbound abstract name has no
  // file to miss and gives "connection refused".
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
