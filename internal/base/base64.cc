/*
 * Turns bytes into base64 or hex text and back. The public encoders share encode and the public
 * base64 decoders share decode; they differ only in the alphabet and in whether padding is used.
 * decode reads four characters per round and gives up at the first bad one, so a caller gets the
 * whole result or an error with an offset, and no partial output.
 */
#include "internal/base/base64.h"

#include <array>

namespace orvane::base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The uint8_t casts stop a negative char from sign-extending over its neighbours. "Man" packs
    // to 0x4D616E, whose six-bit groups 19, 22, 5 and 46 give "TWFu".
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                 uint8_t(data[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte fills two characters and two leftover bytes fill three, with zeros in the
    // unused low bits: "M" becomes "TQ", plus "==" when padding is on.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::array<uint8_t, 256> decodeMap(const char* alphabet) {
  std::array<uint8_t, 256> m{};
  // 0xff can't clash with a real entry, since those run from 0 to 63.
  m.fill(0xff);
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

Error corrupt(size_t offset) {
  return Error::New("illegal base64 data at input byte " + std::to_string(offset));
}

// Go's decoder, quantum by quantum, so that the reported offsets match.
Result<std::string> decode(std::string_view src, const std::array<uint8_t, 256>& map, bool padded) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  auto newline = [&](size_t k) { return src[k] == '\n' || src[k] == '\r'; };
  for (;;) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    Error trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // One character holds only six bits, too few for a byte, so it fails even unpadded.
        // "QUJDQ" ends with si 5 and j 1 and reports offset 4.
        if (j == 1 || padded) return corrupt(si - static_cast<size_t>(j));
        dlen = j;
        end = true;
        break;
      }
      uint8_t in = static_cast<uint8_t>(src[si]);
      ++si;
      uint8_t v = map[in];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Undoes the loop's increment, so a line break takes no slot in the quantum.
        --j;
        continue;
      }
      if (!padded || in != '=') return corrupt(si - 1);
      if (j == 0 || j == 1) return corrupt(si - 1);
      // After two characters a second '=' must follow, perhaps past line breaks. "QQ=" reports its
      // length, 3; "QQ=x" reports 2.
      if (j == 2) {
        while (si < src.size() && newline(si)) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && newline(si)) ++si;
      // Only line breaks may follow the padding: "QQ==QQ==" fails at offset 4.
      if (si < src.size()) trailing = corrupt(si);
      dlen = j;
      end = true;
      break;
    }
    uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 |
                   uint32_t(dbuf[3]);
    char b[3] = {char(val >> 16), char(val >> 8), char(val)};
    // dlen characters carry dlen - 1 whole bytes. "QQ==" has dlen 2 and yields the single byte
    // 'A'.
    out.append(b, static_cast<size_t>(dlen - 1));
    if (trailing) return trailing;
    if (end) return out;
  }
}

}  // namespace

std::string Base64Std(std::string_view data) { return encode(data, kStd, true); }
std::string Base64RawStd(std::string_view data) { return encode(data, kStd, false); }
std::string Base64RawURL(std::string_view data) { return encode(data, kURL, false); }

Result<std::string> DecodeBase64Std(std::string_view text) {
  // Built on the first call and then shared; C++ makes this initialisation thread-safe.
  static const auto map = decodeMap(kStd);
  return decode(text, map, true);
}

Result<std::string> DecodeBase64RawStd(std::string_view text) {
  static const auto map = decodeMap(kStd);
  return decode(text, map, false);
}

Result<std::string> DecodeBase64RawURL(std::string_view text) {
  static const auto map = decodeMap(kURL);
  return decode(text, map, false);
}

std::string HexLower(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Reading as unsigned char keeps c >> 4 within 0 to 15 for bytes of 0x80 and above.
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> DecodeHex(std::string_view text) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // With an even length, text[i + 1] below stays in range. Empty text passes and gives an empty
  // string, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace orvane::base
