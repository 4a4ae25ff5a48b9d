/*
 * Trims, strips, compares and joins byte strings without decoding them into code points. TrimSpace
 * and RemoveSpace share one recognizer, which matches the UTF-8 bytes of a white-space character
 * and answers with its length, so both agree on the set. Text results are new strings that do not
 * refer to the input, and no state is kept between calls.
 */
#include "internal/base/strings.h"

namespace orvane::base {

namespace {

// Length of the Unicode white-space character that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Past the end this reads as 0, which no comparison below accepts, so a sequence cut short is
  // not white space.
  auto byte = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && byte(1) == 0x80) {
    unsigned char b = byte(2);
    // After e2 80, the last byte covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if ((b >= 0x80 && b <= 0x8a) || b == 0xa8 || b == 0xa9 || b == 0xaf) return 3;
  }
  if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before s[end], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // The match must end exactly at end: in " a", length 2 finds the blank, but its own length is 1,
  // so the "a" stays.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  // Text of white space alone has start at its size already, so this loop is skipped and the
  // result is empty.
  while (end > start) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(start, end - start));
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string RemoveSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = spaceAt(s, i);
    if (n > 0) {
      i += n;
    } else {
      // Stepping bytewise through a longer character is fine: its continuation bytes, 0x80 to
      // 0xbf, match no first byte in spaceAt.
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Items are not quoted, so {"a b"} and {"a", "b"} both give [a b]; an empty list gives [].
std::string ListV(const std::vector<std::string>& items) { return "[" + JoinStrings(items, " ") + "]"; }

std::string TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace orvane::base
