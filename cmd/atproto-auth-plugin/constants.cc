/*
 * Compiles the identifier patterns inside function-local statics, whose initialization C++ makes
 * thread-safe; fullMatch then holds each test to the whole text, so a valid piece within a longer
 * string fails.
 */
#include "cmd/atproto-auth-plugin/constants.h"

namespace orvane::atproto {

const RE2& handlePattern() {
  static const RE2 re(
      "^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z]([a-z0-9-]{0,61}[a-z0-9])?$");
  return re;
}

const RE2& didPattern() {
  static const RE2 re("^did:[a-z]+:[a-zA-Z0-9._:%-]*[a-zA-Z0-9._-]$");
  return re;
}

const std::set<std::string>& proofMethods() {
  static const std::set<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
  return methods;
}

bool fullMatch(const RE2& re, const std::string& text) { return RE2::FullMatch(text, re); }

}  // namespace orvane::atproto
