// Looks for any of a set of secrets in output texts: each secret is found
// by its first bytes in a table, so a scan costs one look-up per byte of
// text however many secrets there are.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::soak {

class SecretScan {
 public:
  // Secrets shorter than kPrefix bytes cannot be told from chance text and
  // are refused (false).
  static constexpr size_t kPrefix = 12;
  bool add(const std::string& secret, const std::string& kind);
  // Each line of a PEM text but its "-----" armour lines.
  void addPEM(const std::string& pem, const std::string& kind);
  size_t size() const { return count_; }
  // "kind found in where" for each secret that text contains.
  std::vector<std::string> scan(const std::string& text, const std::string& where) const;

 private:
  std::unordered_multimap<std::string, std::pair<std::string, std::string>> byPrefix_;  // -> (secret, kind)
  size_t count_ = 0;
};

}  // namespace orvane::soak
