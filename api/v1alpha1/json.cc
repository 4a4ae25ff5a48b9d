/*
 * Decodes JSON values into the text, integer and boolean members of records, and builds the names
 * and paths used along the way. Each Decode checks the JSON type first and stores a value only
 * when it fits. A null leaves the member as it was and is no error; another mismatch goes to
 * DecodeErrors, which keeps the first one and lets decoding carry on.
 */
#include "api/v1alpha1/json.h"

namespace orvane::api::v1alpha1::json_detail {

// Folds ASCII capitals to small letters, so "PLCDirectoryURL" and "plcDirectoryUrl" both give
// "plcdirectoryurl". The two non-ASCII characters handled are those that Unicode case folding maps
// to k and s; other bytes pass through unchanged.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      // The sign takes three bytes: two are skipped here and the loop's own step skips the third.
      // The two-byte long s below skips one in the same way.
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      out += 's';
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

// Joins "spec" and "nodeJoin" into "spec.nodeJoin". An empty parent stands for the document itself
// and adds no leading dot.
std::string MemberPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string out = parent;
  out += '.';
  out.append(key);
  return out;
}

void DecodeErrors::WrongKind(const std::string& path, std::string_view want, const JSON& got) {
  // Later mismatches are dropped, so the error names the first problem met in decoding order.
  if (first) return;
  std::string gotKind = got.type_name();
  // Numbers also show their value, because "number" alone would not explain a refusal: 1.5 gives
  // "cannot decode number 1.5 into spec.apiserverPort (integer)".
  if (got.is_number()) gotKind += " " + got.dump();
  std::string message = "v1alpha1: cannot decode " + gotKind + " into ";
  message += path.empty() ? std::string("the document") : path;
  message += " (";
  message.append(want);
  message += ")";
  first = base::Error::New(std::move(message));
}

void Decode(const JSON& j, std::string& v, DecodeErrors& errs, const std::string& path) {
  if (j.is_string()) {
    v = j.get_ref<const std::string&>();
  } else if (!j.is_null()) {
    errs.WrongKind(path, "text", j);
  }
}

void Decode(const JSON& j, std::int64_t& v, DecodeErrors& errs, const std::string& path) {
  // Only integer literals in range: 1.0, 1e3 and 2^63 are refused as Go does.
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    // The parser stores non-negative literals as unsigned, so the upper bound is checked before
    // the cast. 9223372036854775807 passes; one more skips the remaining branches and reaches the
    // error at the end.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      v = static_cast<std::int64_t>(u);
      return;
    }
  } else if (j.is_number_integer()) {
    v = j.get<std::int64_t>();
    return;
  } else if (j.is_null()) {
    return;
  }
  errs.WrongKind(path, "integer", j);
}

void Decode(const JSON& j, bool& v, DecodeErrors& errs, const std::string& path) {
  if (j.is_boolean()) {
    v = j.get<bool>();
  } else if (!j.is_null()) {
    errs.WrongKind(path, "boolean", j);
  }
}

}  // namespace orvane::api::v1alpha1::json_detail
