// Go's case folding of object keys, by which a member matches a field
// whose key differs only in case.
#pragma once

#include <string>
#include <string_view>

namespace orvane::base::json {

// Go's case folding of a member key, for matching against ASCII field keys:
// ASCII letters upper-cased, U+212A KELVIN SIGN to "K", U+017F LONG S to "S";
// other characters kept (they can never equal an ASCII key).
std::string FoldKey(std::string_view key);

// Whether a folded key (FoldKey's result) equals the ASCII key under
// folding, without building the ASCII key's fold.
bool FoldedEquals(std::string_view folded, std::string_view ascii_key);


}  // namespace orvane::base::json
