#include "internal/nodemarket/secrets.h"

#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace orvane::nodemarket {

std::string PinnedJoinToken(std::string_view serverCA, std::string_view token) {
  return "K10" + base::SHA256Hex(serverCA) + "::server:" + base::TrimSpace(token);
}

}  // namespace orvane::nodemarket
