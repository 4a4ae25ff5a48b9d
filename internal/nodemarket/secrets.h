// The secrets a node receives when it joins a cluster it rented into.
#pragma once

#include <string>
#include <string_view>

namespace orvane::nodemarket {

// k3s's secure join token: "K10" + the SHA-256 of the server CA text as 64
// lower-case hex digits + "::server:" + the token without surrounding white
// space. The digest pins the CA, so the agent refuses a server whose CA
// differs from the one it was given.
std::string PinnedJoinToken(std::string_view serverCA, std::string_view token);

}  // namespace orvane::nodemarket
