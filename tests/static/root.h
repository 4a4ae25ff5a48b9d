// A root directory that holds nothing but the files a test puts there, for
// a plugin that the development host starts chrooted in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvane {

class EmptyRoot {
 public:
  EmptyRoot() {
    std::filesystem::create_directories(ORVANE_BINARY_DIR "/roots");
    std::string tmpl = ORVANE_BINARY_DIR "/roots/root-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~EmptyRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  EmptyRoot(const EmptyRoot&) = delete;
  EmptyRoot& operator=(const EmptyRoot&) = delete;

  const std::string& dir() const { return dir_; }

  // Copies a file of ours to path inside the root (with its mode).
  bool copy(const std::string& from, const std::string& path) const {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir_ + path).parent_path(), ec);
    return !ec && std::filesystem::copy_file(from, dir_ + path, ec) && !ec;
  }
  // Writes a file at path inside the root.
  bool write(const std::string& path, const std::string& text) const {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir_ + path).parent_path(), ec);
    std::ofstream out(dir_ + path, std::ios::binary | std::ios::trunc);
    out << text;
    return !ec && out.good();
  }

 private:
  std::string dir_;
};

// Chroot and mount namespaces need root.
inline bool CanEnterRoots() { return ::geteuid() == 0; }

}  // namespace orvane
