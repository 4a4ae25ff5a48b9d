// A root directory that holds nothing but the files a test puts there, for
// a plugin that the development host starts chrooted in it.
#pragma once

#include <unistd.h>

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

}  // namespace orvane
