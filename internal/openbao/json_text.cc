/*
 * Wraps nlohmann::json so that parse failures become error results, and so that member names,
 * numbers and written text follow Go's rules. A caller parses a text, picks members out of the
 * tree by name, and can turn the tree's integers into doubles in place. The pointers that member
 * returns point into the tree passed in and last only as long as it does.
 */
#include "internal/openbao/json_text.h"

#include <cctype>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"

namespace orvane::openbao::detail {

base::Result<nlohmann::json> parseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view why = e.what();
    if (why.starts_with('[')) {
      if (size_t end = why.find("] "); end != std::string_view::npos) why.remove_prefix(end + 2);
    }
    return base::Error::New(std::string(why));
  }
}

std::string encodeJSON(const nlohmann::json& v) {
  // The library's default error handler would throw on invalid UTF-8.
  return base::json::EscapeHTMLLikeGo(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// Whether key equals the ASCII name under simple case folding, where K also
// folds with U+212A KELVIN SIGN and S with U+017F LATIN SMALL LETTER LONG S.
bool equalFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char32_t r = 0;
    // The index moves by the bytes of the decoded rune, so "to", U+212A and "en", seven bytes in
    // all, match the five letters of "token".
    i += static_cast<size_t>(base::DecodeRune(key.substr(i), &r));
    const auto w = static_cast<char32_t>(std::tolower(static_cast<unsigned char>(want)));
    const char32_t got = r < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(r))) : r;
    if (got == w || (w == U'k' && r == 0x212A) || (w == U's' && r == 0x017F)) continue;
    return false;
  }
  // A key with text left over, such as "database" for "data", is no match.
  return i == key.size();
}

}  // namespace

const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  // Keys are walked in sorted order, so with "DATA" and "Data" both present, "DATA" is returned.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

const char* kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

void numbersToDoubles(nlohmann::json& v) {
  // Iterative: an answer may nest deeper than the stack allows.
  std::vector<nlohmann::json*> todo{&v};
  while (!todo.empty()) {
    nlohmann::json* j = todo.back();
    todo.pop_back();
    // Unsigned has to be tested first: is_number_integer also holds for unsigned values, and
    // 18446744073709551615 read as int64_t would become -1.
    if (j->is_number_unsigned()) {
      *j = static_cast<double>(j->get<uint64_t>());
    } else if (j->is_number_integer()) {
      *j = static_cast<double>(j->get<int64_t>());
    } else if (j->is_structured()) {
      // These pointers stay valid because only numbers are replaced, in place, and no container
      // changes size.
      for (auto& child : *j) todo.push_back(&child);
    }
  }
}

}  // namespace orvane::openbao::detail
