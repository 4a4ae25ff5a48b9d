/*
 * Maps the case of UTF-8 text through range tables and trims a repeated last byte. Both case
 * functions share one routine and differ only in the table and in the first ASCII letter to flip;
 * plain ASCII text never reaches a table.
 */
#include "cmd/atproto-auth-plugin/text.h"

#include <algorithm>
#include <iterator>

#include "cmd/atproto-auth-plugin/case_ranges.h"
#include "internal/base/gofmt.h"

namespace orvane::atproto {
namespace {

template <size_t N>
char32_t mapped(const casemap::CaseRange (&table)[N], char32_t r) {
  // Finds the first range that starts after r, so the one before it is the only candidate; the
  // table must stay sorted by lo.
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const casemap::CaseRange& c) { return v < c.lo; });
  if (it == std::begin(table)) return r;
  const casemap::CaseRange& c = *std::prev(it);
  // With lo 0x100 and stride 2, 0x102 is mapped but 0x101 returns unchanged.
  if (r > c.hi || (r - c.lo) % static_cast<char32_t>(c.stride) != 0) return r;
  // Signed arithmetic lets delta be negative: U+0130 lowers to U+0069 by -199.
  return static_cast<char32_t>(static_cast<int64_t>(r) + c.delta);
}

template <size_t N>
std::string mapText(std::string_view s, char asciiFrom, const casemap::CaseRange (&table)[N]) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) out.push_back(c >= asciiFrom && c < asciiFrom + 26 ? static_cast<char>(c ^ 0x20) : c);
    return out;
  }
  while (!s.empty()) {
    char32_t r = 0;
    const int n = base::DecodeRune(s, &r);
    if (r < 0x80) {
      char c = static_cast<char>(r);
      out.push_back(c >= asciiFrom && c < asciiFrom + 26 ? static_cast<char>(c ^ 0x20) : c);
    } else {
      // An invalid byte decodes as U+FFFD and is written as one.
      base::AppendRune(&out, mapped(table, r));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string goLower(std::string_view s) { return mapText(s, 'A', casemap::kToLower); }

std::string goUpper(std::string_view s) { return mapText(s, 'a', casemap::kToUpper); }

std::string trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace orvane::atproto
