// A root directory that holds nothing but the files a test puts there, for
// a plugin that the development host starts chrooted in it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace orvane {

class EmptyRoot {
 public:
  const std::string& dir() const { return dir_.path(); }

  // Copies a file of ours to path inside the root (with its mode).
  bool copy(const std::string& from, const std::string& path) const {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir() + path).parent_path(), ec);
    return !ec && std::filesystem::copy_file(from, dir() + path, ec) && !ec;
  }
  // Writes a file at path inside the root.
  bool write(const std::string& path, const std::string& text) const {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir() + path).parent_path(), ec);
    std::ofstream out(dir() + path, std::ios::binary | std::ios::trunc);
    out << text;
    return !ec && out.good();
  }

 private:
  testing::TempDir dir_{ORVANE_BINARY_DIR "/roots"};
};

// Chroot and mount namespaces need root.
inline bool canEnterRoots() { return ::geteuid() == 0; }

// The arm64 build of the programs (the static-arm64 preset) and the
// emulator that runs them here. missing says what is not there; a test
// skips then, and fails instead with ORVANE_REQUIRE_ARM64=1 (CI).
struct Arm64 {
  std::string dir = ORVANE_ARM64_BUILD_DIR;
  std::string node = dir + "/cmd/orvane-node/orvane-node";
  std::string sshsig = dir + "/cmd/sshsig-auth-plugin/sshsig-auth-plugin";
  std::string atproto = dir + "/cmd/atproto-auth-plugin/atproto-auth-plugin";
  std::string qemu = "/usr/bin/qemu-aarch64-static";
  std::string missing;
  bool required = false;

  Arm64() {
    const char* require = std::getenv("ORVANE_REQUIRE_ARM64");
    required = require != nullptr && std::string(require) == "1";
    for (const std::string* p : {&node, &sshsig, &atproto}) {
      if (::access(p->c_str(), X_OK) != 0) {
        missing = *p + " is not built (cmake --preset static-arm64 && cmake --build --preset static-arm64)";
        return;
      }
    }
    if (::access(qemu.c_str(), X_OK) != 0) missing = qemu + " is missing (scripts/install-cross-arm64.sh)";
  }
};

// In a test body: skips (or fails, when required) without the arm64 build.
#define ORVANE_NEED_ARM64(arm64)                                                      \
  do {                                                                                \
    if (!(arm64).missing.empty()) {                                                   \
      if ((arm64).required) GTEST_FAIL() << "ORVANE_REQUIRE_ARM64=1: " << (arm64).missing; \
      GTEST_SKIP() << (arm64).missing;                                                \
    }                                                                                 \
  } while (0)

}  // namespace orvane
