/*
 * Changes the case of UTF-8 text and trims trailing characters. Both case functions hand a small
 * mapping to one shared loop, which copies whatever the mapping leaves alone.
 */
#include "cmd/atproto-auth-plugin/text.h"

#include "internal/base/gofmt.h"

namespace orvane::atproto {
namespace {

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t r = 0;
    int n = base::DecodeRune(s, &r);
    // The width tells a bad byte from a real U+FFFD in the text, which takes three bytes and goes
    // through the map.
    if (r == base::kRuneError && n == 1) {
      out.push_back(s[0]);  // invalid UTF-8 passes unchanged
    } else {
      char32_t m = map(r);
      if (m == r) {
        out.append(s.substr(0, static_cast<size_t>(n)));
      } else {
        base::AppendRune(&out, m);
      }
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string goLower(std::string_view s) {
  return mapRunes(s, [](char32_t r) -> char32_t {
    // Shifts by the offset in the alphabet: 'C' is 2 past 'A' and gives 'c'.
    if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
    if (r == 0x130) return 'i';
    if (r == 0x212A) return 'k';
    return r;
  });
}

std::string goUpper(std::string_view s) {
  return mapRunes(s, [](char32_t r) -> char32_t {
    if (r >= 'a' && r <= 'z') return r - 'a' + 'A';
    if (r == 0x131) return 'I';
    if (r == 0x17F) return 'S';
    return r;
  });
}

std::string trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace orvane::atproto
