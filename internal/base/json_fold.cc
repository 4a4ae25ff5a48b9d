// Go's case folding of object keys: see json_fold.h.
#include "internal/base/json_fold.h"

#include "internal/base/unicode.h"

namespace orvane::base::json {

// Upper-cases ASCII letters and maps two non-ASCII characters to the ASCII letters they fold to,
// so that keys can be compared bytewise. FoldKey builds a folded copy once, and FoldedEquals then
// folds only the other side as it compares.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    const unsigned char b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t r;
    const int n = DecodeRune(key.substr(i), &r);
    if (r == 0x212A) {
      out.push_back('K');
    } else if (r == 0x017F) {
      out.push_back('S');
    } else {
      out.append(key.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}
bool FoldedEquals(std::string_view folded, std::string_view ascii_key) {
  // Sizes are compared after folding, when a three-byte Kelvin sign has already become a one-byte
  // K.
  if (folded.size() != ascii_key.size()) return false;
  for (size_t i = 0; i < folded.size(); ++i) {
    char c = ascii_key[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (folded[i] != c) return false;
  }
  return true;
}

}  // namespace orvane::base::json
