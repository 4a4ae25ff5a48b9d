// Waiting on a descriptor under a context: the one poll loop for a socket,
// pipe or netlink reply that must give way when the context ends.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvane::base {

// Blocks until fd is ready for events (POLLIN, POLLOUT) or the context is
// done. Returns nothing when fd is ready, the context's error when it ended
// first, or the poll failure ("poll: <errno text>", with its OSErrno).
Error WaitFd(const Context& ctx, int fd, short events);

}  // namespace orvane::base
