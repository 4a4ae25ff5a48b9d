#include "internal/systemdunit/notify/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/fs.h"

namespace orvane::systemdunit::notify {

using base::Error;

namespace {

Error osError(std::string text, int err) {
  return Error::WithDetail(std::move(text) + ": " + base::fs::ErrnoText(err),
                           std::make_shared<base::fs::OSErrno>(err));
}

// Fills addr for a socket path, or for an abstract name when the text
// starts with "@" (which stands for the leading zero byte). Returns the
// address length, or 0 when the name does not fit.
socklen_t unixAddress(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const bool abstract = name[0] == '@';
  // A path needs room for its terminating zero byte; an abstract name
  // does not have one.
  if (name.size() > sizeof addr->sun_path || (!abstract && name.size() == sizeof addr->sun_path)) {
    return 0;
  }
  std::memcpy(addr->sun_path, name.data(), name.size());
  if (abstract) {
    addr->sun_path[0] = '\0';
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  }
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
}

}  // namespace

Error Notify(std::string_view message) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return Error();
  const std::string address(env);

  const std::string dialing = "notify: dialing " + address + ": ";
  const std::string dial = "dial unixgram " + address;
  sockaddr_un addr;
  const socklen_t addrLen = unixAddress(address, &addr);
  if (addrLen == 0) return Error::Wrap(dialing, osError(dial, EINVAL));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Wrap(dialing, osError(dial + ": socket", errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Error e = osError(dial + ": connect", errno);
    ::close(fd);
    return Error::Wrap(dialing, e);
  }

  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string datagram(message);
  datagram.push_back('\n');
  ssize_t n;
  do {
    n = ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    Error e = osError("write unixgram " + address, errno);
    ::close(fd);
    return Error::Wrap("notify: writing to " + address + ": ", e);
  }
  ::close(fd);
  return Error();
}

Error Ready(std::string_view status) {
  std::string message = "READY=1\nSTATUS=";
  message.append(status);
  return Notify(message);
}

}  // namespace orvane::systemdunit::notify
