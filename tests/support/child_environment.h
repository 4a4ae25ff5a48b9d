// Environments for the programs that tests start. A child built with a
// sanitizer must read the same sanitizer options as the test (under
// ThreadSanitizer, the suppressions for the distribution's uninstrumented
// libraries among them), so an environment built here always carries ours.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace orvane::testing {

inline constexpr const char* kSanitizerVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                                      "TSAN_OPTIONS"};

namespace detail {

inline std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

inline bool setIn(const std::vector<std::string>& entries, const std::string& name) {
  for (const std::string& e : entries) {
    if (nameOf(e) == name) return true;
  }
  return false;
}

}  // namespace detail

// Exactly the given NAME=VALUE entries, plus the sanitizer variables that
// are set in ours and not among them.
inline std::vector<std::string> ownEnvironment(std::vector<std::string> entries) {
  for (const char* name : kSanitizerVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && !detail::setIn(entries, name)) entries.push_back(std::string(name) + "=" + value);
  }
  return entries;
}

// Our environment with the given NAME=VALUE entries in place of ours of
// the same names; a bare NAME (no "=") removes that variable.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!detail::setIn(entries, detail::nameOf(entry))) out.push_back(entry);
  }
  for (const std::string& e : entries) {
    if (e.find('=') != std::string::npos) out.push_back(e);
  }
  return out;
}

}  // namespace orvane::testing
