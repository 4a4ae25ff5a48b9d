// check-config: the configuration loads as for every command; then each
// member that no field takes is reported as a warning. The format ignores
// such members, so a misspelt key would otherwise keep its default without
// a word. Members whose key begins with "//" are comments and pass. It also
// warns of a program the units run (nodeBinaryPath, k3sPath, dumbpipePath)
// that is not installed, which would otherwise show only at boot.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/nodeagent/config.h"

namespace orvane::nodecli {

struct UnknownKey {
  std::string key;      // "linkWaitAtempts", or "meshd.downlaodBase" inside the pin
  std::string closest;  // the known key it most likely meant, or ""
  bool operator==(const UnknownKey&) const = default;
};

// The members of a configuration's text that no field takes, in document
// order. The text has already loaded as a configuration.
std::vector<UnknownKey> UnknownKeys(std::string_view text);

base::Error CheckConfig(const base::Context& ctx, nodeagent::Config cfg, const base::Logger& log);

}  // namespace orvane::nodecli
