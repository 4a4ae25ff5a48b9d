// base64 in Go's encoding/base64 variants, with Go's decoder errors
// ("illegal base64 data at input byte N"), and hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvane::base {

std::string Base64Std(std::string_view data);        // "+/", padded
std::string Base64RawStd(std::string_view data);     // "+/", unpadded
std::string Base64RawURL(std::string_view data);     // "-_", unpadded

// Standard alphabet with padding; CR and LF are skipped, unused bits need
// not be zero (Go's StdEncoding).
Result<std::string> DecodeBase64Std(std::string_view text);
// Standard alphabet without padding (Go's RawStdEncoding), as go-plugin
// writes certificates and the development host its storage file.
Result<std::string> DecodeBase64RawStd(std::string_view text);
// URL alphabet without padding (Go's RawURLEncoding).
Result<std::string> DecodeBase64RawURL(std::string_view text);

std::string HexLower(std::string_view data);
// The bytes of an even number of hex digits (either case); nullopt for
// anything else.
std::optional<std::string> DecodeHex(std::string_view text);

}  // namespace orvane::base
