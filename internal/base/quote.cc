// Go's quoting: see quote.h.
#include "internal/base/quote.h"

#include "internal/base/unicode.h"

namespace orvane::base {

namespace {

// Both quoters build their result in one forward pass, and AppendHex writes the digits of each
// numeric escape. Quote walks the text rune by rune through DecodeRune, while TimeQuote walks it
// byte by byte and takes no account of UTF-8 sequences.
constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest nibble first, so 0x1B with two digits gives "1b". Bits
// above that width are dropped.
void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out->push_back(kLowerHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r;
    int width = DecodeRune(s, &r);
    // The width tells a bad byte from a genuine U+FFFD in the text, which takes three bytes. The
    // byte is read from s[0] because r no longer holds it.
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(static_cast<size_t>(width));
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(&out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(&out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(&out, r, 4);
        } else {
          out += "\\U";
          AppendHex(&out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // 0x7F passes through unescaped here, unlike in Quote.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      AppendHex(&out, c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace orvane::base
