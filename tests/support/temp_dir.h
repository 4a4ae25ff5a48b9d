// A scratch directory for one test, removed with everything in it, and the
// small file helpers that tests use inside it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace orvane::testing {

class TempDir {
 public:
  TempDir() : TempDir("/tmp") {}
  // One inside parent, which is made first when missing. A test without
  // its scratch directory has nothing sensible to do: failing aborts.
  explicit TempDir(const std::string& parent) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    std::string tmpl = parent + "/orvane-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror(("mkdtemp in " + parent).c_str());
      std::abort();
    }
    path_ = tmpl;
  }
  // Tests take permissions away inside; without root the removal needs
  // them back first.
  ~TempDir() {
    std::error_code ec;
    namespace fs = std::filesystem;
    fs::remove_all(path_, ec);
    if (!ec) return;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the file, its directories first, and sets its mode exactly.
inline void writeFile(const std::string& p, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

// The permission bits; 0 when the path does not exist.
inline mode_t modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Whether anything, even a dangling link, is at the path.
inline bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace orvane::testing
