// Small text helpers with Go's strings-package meaning.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane::base {

// Go's strings.TrimSpace: removes leading and trailing Unicode white space
// (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
std::string TrimSpace(std::string_view s);

// Removes every Unicode white-space character (the TrimSpace set) from s.
std::string RemoveSpace(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without case
// (HTTP header names, token types); other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Joins with sep between elements.
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Go's %v of a string list: [a b c]
std::string ListV(const std::vector<std::string>& items);

// s without every trailing c (Go's strings.TrimRight with one cut byte).
std::string TrimRight(std::string_view s, char c);

// Concatenates texts and integers: Str("attempt ", 3, " of ", n).
namespace detail {
inline void appendTo(std::string& out, std::string_view s) { out.append(s); }
inline void appendTo(std::string& out, const std::string& s) { out.append(s); }
inline void appendTo(std::string& out, const char* s) { out.append(s); }
inline void appendTo(std::string& out, char c) { out.push_back(c); }
template <class I>
  requires std::is_integral_v<I>
void appendTo(std::string& out, I v) {
  out.append(std::to_string(v));
}
}  // namespace detail

template <class... Args>
std::string Str(const Args&... args) {
  std::string out;
  (detail::appendTo(out, args), ...);
  return out;
}

}  // namespace orvane::base
