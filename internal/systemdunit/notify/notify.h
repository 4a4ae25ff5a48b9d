// The service manager's readiness notice: one datagram to the socket that
// NOTIFY_SOCKET names, which lets a Type=notify unit count as started.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace orvane::systemdunit::notify {

// Sends message, with its trailing line feeds replaced by exactly one, as
// one datagram to NOTIFY_SOCKET (a path, or "@name" for the abstract
// namespace). Without the variable (unset or empty) nothing is sent and
// there is no error. The variable is read on every call and left in place;
// there is no retry and no wait for an answer.
base::Error Notify(std::string_view message);

// Notify with "READY=1\nSTATUS=" + status.
base::Error Ready(std::string_view status);

}  // namespace orvane::systemdunit::notify
