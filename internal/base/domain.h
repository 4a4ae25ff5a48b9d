// The system's DNS-style domain: the prefix of its systemd unit labels and
// the API group of its cluster API records. Kept in this one place.
#pragma once

#include <string_view>

namespace orvane::base {

inline constexpr std::string_view kSystemDomain = "orvane.dev";

}  // namespace orvane::base
