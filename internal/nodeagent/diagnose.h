// A bounded watch on the node network for the console: while containerd
// (inside k3s) does not report NetworkReady, log what it sees of the CNI
// configuration. It never fails for a network that is not ready.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/nodeagent/config.h"
#include "internal/nodeagent/host.h"

namespace orvane::nodeagent {

// Only an ended context is an error.
base::Error Diagnose(const base::Context& ctx, Config cfg, const base::Logger& log);
// The same with another pause between the readings.
base::Error DiagnoseWithPause(const base::Context& ctx, const Config& cfg,
                              const base::Logger& log, const base::SteadyClock& pause);

// The entry names of dir sorted bytewise and joined by spaces; the error's
// text when it cannot be read; empty for an empty path.
std::string dirNames(const std::string& dir);
// "DIR=NAMES" for each directory, joined by spaces.
std::string binDirNames(const std::vector<std::string>& dirs);

}  // namespace orvane::nodeagent
