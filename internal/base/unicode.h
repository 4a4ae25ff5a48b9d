// Go's UTF-8 and Unicode rules (unicode/utf8, unicode, strings.ToLower and
// ToUpper) that quoting, trimming and name matching are built on.
#pragma once

#include <string>
#include <string_view>

namespace orvane::base {

// Whether a code point is printable in Go's sense (strconv.IsPrint): Unicode
// 15.0 categories L, M, N, P, S, and U+0020. Unassigned code points, private
// use, controls, format characters and every space but U+0020 are not.
bool IsPrintRune(char32_t r);

// Whether a code point is white space in Go's sense (unicode.IsSpace):
// U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool IsSpaceRune(char32_t r);

// U+FFFD, the rune Go substitutes for invalid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

// Go's utf8.DecodeRuneInString: the first code point of s and its length in
// bytes. Empty s gives (kRuneError, 0); invalid UTF-8 (stray continuation
// byte, truncated sequence, overlong form, surrogate, above U+10FFFF) gives
// (kRuneError, 1), so that each bad byte is seen on its own.
int DecodeRune(std::string_view s, char32_t* r);

// Appends the UTF-8 form of r; surrogates and values above U+10FFFF append
// U+FFFD (Go's utf8.AppendRune).
void AppendRune(std::string* out, char32_t r);

// Case mapping as Go's strings.ToLower and strings.ToUpper do it: every
// code point by Unicode's simple case mapping (so U+0130 lowers to "i" and
// U+017F uppers to "S"), and each byte of invalid UTF-8 in a text that is
// not plain ASCII replaced by U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace orvane::base
