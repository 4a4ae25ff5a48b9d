// The kernel's host name, read and set through the operating system.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace orvane::nodeagent {

// The kernel's current host name.
base::Result<std::string> kernelHostname();

// Sets the kernel's host name (Linux only; elsewhere it fails).
base::Error setHostname(const std::string& name);

}  // namespace orvane::nodeagent
