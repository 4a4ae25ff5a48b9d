// Which mount and which plugin path an API request goes to.
#pragma once

#include <string>
#include <vector>

namespace orvane::pluginhost {

// Whether path matches one of a mount's unauthenticated patterns (exact,
// trailing "*" prefix, "+" one segment).
bool matchesSpecialPath(const std::vector<std::string>& patterns, const std::string& path);

}  // namespace orvane::pluginhost
