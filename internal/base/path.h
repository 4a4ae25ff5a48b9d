// Lexical path handling with Go's path/filepath rules (no file system access).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::base::path {

// Go's path.Clean: collapse "//", drop ".", resolve "x/..", drop ".." right
// after the root, drop a trailing "/", empty result is ".".
std::string Clean(std::string_view p);
// Go's filepath.Join: drop empty elements, join with "/", Clean; all empty
// gives "".
std::string Join(const std::vector<std::string_view>& elems);
// filepath.Dir and filepath.Base: "/a/b" -> "/a" and "b"; "x" -> "." and "x";
// "/a/" -> "/a" and "a".
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
bool IsAbs(std::string_view p);

}  // namespace orvane::base::path
