// Random identifiers the host hands out: tokens, accessors, multiplex ids
// and request ids.
#pragma once

#include <cstddef>
#include <string>

namespace orvane::pluginhost {

// n characters of [0-9A-Za-z].
std::string randomText(size_t n);
// A version 4 UUID in its usual text form.
std::string randomUUID();

}  // namespace orvane::pluginhost
