#include "internal/base/wait_fd.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "internal/base/fs.h"

namespace orvane::base {

Error WaitFd(const Context& ctx, int fd, short events) {
  while (true) {
    if (Error e = ctx.err()) return e;
    const int doneFd = ctx.doneFd();
    pollfd fds[2] = {{fd, events, 0}, {doneFd, POLLIN, 0}};
    // The done descriptor wakes us; a deadline is also a poll timeout, so
    // that it holds even if the descriptor could not be made.
    int timeout = doneFd >= 0 ? -1 : 100;
    if (auto left = ctx.remaining()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, timeout < 0 ? 1000 : timeout));
    }
    const int n = ::poll(fds, doneFd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) {
      const int err = errno;
      return Error::WithDetail("poll: " + fs::ErrnoText(err), std::make_shared<fs::OSErrno>(err));
    }
    if (n > 0 && fds[0].revents != 0) return Error();
  }
}

}  // namespace orvane::base
