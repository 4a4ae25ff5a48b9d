// The version the last build wrote beside its programs (cmake/Version.cmake),
// read when the test runs, so that a test object compiled before a commit
// still checks the programs linked after it.
#pragma once

#include <fstream>
#include <string>

namespace orvane::testing {

// The value of name (ORVANE_VERSION or ORVANE_DEBIAN_VERSION) in the
// build's version.env; empty when the file or the line is missing.
inline std::string buildVersion(const std::string& name = "ORVANE_VERSION") {
  std::ifstream in(std::string(ORVANE_BINARY_DIR) + "/generated/version.env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

}  // namespace orvane::testing
