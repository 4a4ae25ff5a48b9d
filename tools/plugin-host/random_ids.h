// Random identifiers the host hands out: tokens, accessors, multiplex ids
// and request ids. A failing random source fails the call that needed the
// identifier: a token or accessor must never be guessable.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/result.h"

namespace orvane::pluginhost {

// n characters of [0-9A-Za-z].
base::Result<std::string> randomText(size_t n);
// A version 4 UUID in its usual text form.
base::Result<std::string> randomUUID();

}  // namespace orvane::pluginhost
