/*
 * Splits network addresses into host and port and joins them again, using brackets to keep the
 * colons of an IPv6 host apart from the port separator. Splitting works from the last colon, and
 * both outputs are written only after every check has passed, so a failed call leaves them
 * untouched. Neither part is checked further: ":80" yields an empty host and port "80".
 */
#include "internal/base/hostport.h"

namespace orvane::base {

namespace {
Error addrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error::New(std::string(why));
  std::string m = "address ";
  m.append(addr).append(": ").append(why);
  return Error::New(std::move(m));
}
}  // namespace

Error SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrError(hp, missingPort);
  size_t j = 0, k = 0;
  std::string_view h;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, missingPort);
    // The last colon must come right after ']': "[::1]:80" has end 4 and i 5. Otherwise
    // "[::1]:80:90" reports too many colons and "[::1]x:80" a missing port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrError(hp, tooManyColons);
      return addrError(hp, missingPort);
    }
    h = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hp.substr(0, i);
    if (h.find(':') != std::string_view::npos) return addrError(hp, tooManyColons);
  }
  // j and k start past the bracket pair already accepted, so only stray brackets are found;
  // without a pair the whole text is searched.
  if (hp.find('[', j) != std::string_view::npos) return addrError(hp, "unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrError(hp, "unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(hp.substr(i + 1));
  return Error();
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace orvane::base
