// Waiting on descriptors under a context: the one poll loop for a socket,
// pipe or netlink reply that must give way when the context ends.
#pragma once

#include <poll.h>

#include <chrono>
#include <span>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace orvane::base {

// Blocks until fd is ready for events (POLLIN, POLLOUT) or the context is
// done. Returns nothing when fd is ready, the context's error when it ended
// first, or the poll failure ("poll: <errno text>", with its OSErrno).
Error WaitFd(const Context& ctx, int fd, short events);

// One wait on several descriptors of a caller that has timers of its own:
// polls fds for at most maxWait. Returns how many of them are ready (0 when
// maxWait passed or a signal came), the context's error when it ended
// first, or the poll failure as WaitFd does.
Result<int> PollFds(const Context& ctx, std::span<pollfd> fds, std::chrono::milliseconds maxWait);

}  // namespace orvane::base
