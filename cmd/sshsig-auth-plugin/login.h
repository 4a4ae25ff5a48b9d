// Helpers of the sign-in steps (bind, challenge, login and renewal are
// backend methods, in login.cc).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "cmd/sshsig-auth-plugin/role.h"
#include "internal/plugin/framework.h"

namespace orvane::sshsig {

// A role holds at most this many outstanding challenges.
inline constexpr size_t kMaxChallenges = 16;
// Random bytes in one challenge (43 characters of unpadded URL-safe base64).
inline constexpr size_t kChallengeBytes = 32;

// The named fields trimmed of white space, in order; or, at the first one
// that is empty, the error response "NAME is required".
struct RequiredValues {
  std::vector<std::string> values;
  std::optional<plugin::Response> missing;
};
RequiredValues requiredStrings(const plugin::FieldData& d,
                               std::initializer_list<const char*> names);

// A refusal: an error response with the permission-denied kind.
plugin::Response refused(std::string message);

// The outstanding challenge with the earliest expiry; the first one met wins
// a tie. The role must hold at least one.
std::string oldestChallenge(const RoleEntry& role);

// Drops every challenge whose expiry is not after now.
void removeExpiredChallenges(RoleEntry& role, SysTime now);

}  // namespace orvane::sshsig
