// How much memory the decoded sessions take: one cached entry for each of
// 100,000 distinct DIDs, each session with a key of its own and tokens of
// the sizes a PDS issues, the process's peak RSS printed after 10,000 and
// after 100,000. A measurement, not a test:
//   atproto_session_cache_rss [CAPACITY]   (0: no bound)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "cmd/atproto-auth-plugin/jwk.h"
#include "cmd/atproto-auth-plugin/session.h"
#include "cmd/atproto-auth-plugin/session_cache.h"
#include "internal/base/clock.h"

namespace {

using namespace orvane;
using namespace orvane::atproto;

// A line of /proc/self/status, such as "VmHWM", in kB.
long statusKB(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

std::string record(size_t i) {
  SessionEntry s;
  s.DID = "did:plc:" + std::to_string(1000000000000000000ULL + i);
  s.Handle = "user" + std::to_string(i) + ".bsky.social";
  s.PDS = "https://morel.us-east.host.bsky.network";
  s.Issuer = "https://bsky.social";
  s.TokenEndpoint = "https://bsky.social/oauth/token";
  s.RevocationEndpoint = "https://bsky.social/oauth/revoke";
  s.Scope = "atproto transition:generic";
  s.AccessToken = "eyJ" + std::string(900, 'a' + static_cast<char>(i % 26));  // a signed JWT's size
  s.RefreshToken = "ref-" + std::string(60, 'b');
  s.ExpiresAt = base::SystemNow();
  auto key = ECKey::generateP256();
  if (!key.ok()) std::abort();
  PrivateJWK jwk{.key = std::move(*key), .kid = "", .alg = "ES256", .use = ""};
  s.DPoPJWK = jwk.privateValue();
  s.Status = kStatusActive;
  s.CreatedAt = s.UpdatedAt = s.ExpiresAt;
  return encodeSession(s);
}

}  // namespace

int main(int argc, char** argv) {
  size_t capacity = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : SessionCache::kDefaultCapacity;
  if (capacity == 0) capacity = std::numeric_limits<size_t>::max();
  SessionCache cache(capacity);
  std::printf("capacity %s\n", capacity == std::numeric_limits<size_t>::max() ? "unbounded"
                                                                              : std::to_string(capacity).c_str());
  std::printf("%8s %8s %12s %12s\n", "DIDs", "cached", "peak RSS MB", "RSS MB");
  std::printf("%8d %8zu %12.1f %12.1f\n", 0, cache.size(), statusKB("VmHWM") / 1024.0, statusKB("VmRSS") / 1024.0);
  for (size_t i = 1; i <= 100000; ++i) {
    std::string raw = record(i);
    if (!cache.decode("did:plc:" + std::to_string(1000000000000000000ULL + i), std::move(raw)).ok()) return 1;
    if (i == 1000 || i == 10000 || i == 100000) {
      std::printf("%8zu %8zu %12.1f %12.1f\n", i, cache.size(), statusKB("VmHWM") / 1024.0,
                  statusKB("VmRSS") / 1024.0);
    }
  }
  return 0;
}
