/*
 * Holds the key rules of a mount's storage: one function refuses keys with dot segments, the other
 * reduces sorted full keys to one level of children.
 */
#include "internal/plugin/storage.h"

namespace orvane::plugin {

base::Error CheckStorageKey(std::string_view key) {
  for (size_t start = 0;;) {
    size_t slash = key.find('/', start);
    std::string_view segment = key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
    if (segment == "." || segment == "..") return base::Error::New("relative paths not supported");
    if (slash == std::string_view::npos) return base::Error();
    start = slash + 1;
  }
}

std::vector<std::string> ListChildren(const std::map<std::string, std::string>& entries,
                                      const std::string& prefix) {
  std::vector<std::string> out;
  for (auto it = entries.lower_bound(prefix); it != entries.end(); ++it) {
    // Sorted keys that share a prefix are contiguous, so the first mismatch ends the scan.
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    std::string rest = it->first.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.resize(slash + 1);
    // Comparing with the last child suffices: "a/b" and "a/c" are neighbours and give "a/" once.
    if (out.empty() || out.back() != rest) out.push_back(std::move(rest));
  }
  return out;
}

}  // namespace orvane::plugin
