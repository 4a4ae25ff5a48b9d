/*
 * Finds known secrets in text by indexing them under their first kPrefix characters: scan() looks
 * up the window at each position and compares the whole secret only for entries that share it.
 */
#include "tests/soak/secret_scan.h"

#include <set>
#include <string_view>

namespace orvane::soak {

bool SecretScan::add(const std::string& secret, const std::string& kind) {
  if (secret.size() < kPrefix) return false;
  byPrefix_.emplace(secret.substr(0, kPrefix), std::make_pair(secret, kind));
  ++count_;
  return true;
}

void SecretScan::addPEM(const std::string& pem, const std::string& kind) {
  for (size_t start = 0, end; (end = pem.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = pem.substr(start, end - start);
    // Each body line becomes a secret of its own, so a single leaked line is enough for a match.
    if (line.rfind("-----", 0) != 0) add(line, kind);
  }
}

std::vector<std::string> SecretScan::scan(const std::string& text, const std::string& where) const {
  // A message names the kind and the place, not the secret itself; repeats collapse into one.
  std::set<std::string> found;
  for (size_t i = 0; i + kPrefix <= text.size(); ++i) {
    auto [first, last] = byPrefix_.equal_range(text.substr(i, kPrefix));
    for (auto it = first; it != last; ++it) {
      const auto& [secret, kind] = it->second;
      if (std::string_view(text).substr(i, secret.size()) == secret) found.insert(kind + " found in " + where);
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace orvane::soak
