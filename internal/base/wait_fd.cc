#include "internal/base/wait_fd.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "internal/base/fs.h"

namespace orvane::base {

Result<int> PollFds(const Context& ctx, std::span<pollfd> fds, std::chrono::milliseconds maxWait) {
  if (Error e = ctx.err()) return e;
  std::vector<pollfd> all;
  for (const pollfd& p : fds) all.push_back({p.fd, p.events, 0});
  // The done descriptor wakes us; without one the context is looked at
  // again every 100 ms. A deadline is also a poll timeout, so that it holds
  // either way.
  const int doneFd = ctx.doneFd();
  if (doneFd >= 0) all.push_back({doneFd, POLLIN, 0});
  long long ms = doneFd >= 0 ? maxWait.count() : std::min<long long>(maxWait.count(), 100);
  if (auto left = ctx.remaining()) {
    ms = std::min<long long>(ms, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1);
  }
  const int n = ::poll(all.data(), all.size(), static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30)));
  if (n < 0 && errno != EINTR) {
    const int err = errno;
    return Error::WithDetail("poll: " + fs::ErrnoText(err), std::make_shared<fs::OSErrno>(err));
  }
  int ready = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    fds[i].revents = n > 0 ? all[i].revents : 0;
    ready += fds[i].revents != 0;
  }
  if (ready == 0) {
    if (Error e = ctx.err()) return e;
  }
  return ready;
}

Error WaitFd(const Context& ctx, int fd, short events) {
  while (true) {
    pollfd p{fd, events, 0};
    Result<int> ready = PollFds(ctx, std::span<pollfd>(&p, 1), std::chrono::milliseconds(1000));
    if (!ready.ok()) return ready.error();
    if (*ready > 0) return Error();
  }
}

}  // namespace orvane::base
