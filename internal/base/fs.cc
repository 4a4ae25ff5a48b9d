/*
 * Wraps POSIX file calls so that a failure comes back as an Error holding both a readable line and
 * the errno. Each operation runs its main system call through a retry on EINTR, then hands errno
 * to PathError or LinkError, which build the text and attach the number as an OSErrno detail.
 * IsNotExist and IsExist later find that detail anywhere along the cause chain, so callers can
 * wrap these errors freely.
 */
#include "internal/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace orvane::base::fs {

namespace {

Error errnoError(std::string message, int err) {
  return Error::WithDetail(std::move(message), std::make_shared<OSErrno>(err));
}

// The call must return a signed value that is negative on failure. On any other error errno is
// left as the call set it, for the caller to read next.
template <class F>
auto retryEINTR(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

const OSErrno* osErrno(const Error& e) { return e.As<OSErrno>(); }

}  // namespace

std::string ErrnoText(int err) {
  // strerrordesc_np gives the untranslated text whatever the locale is.
  const char* d = ::strerrordesc_np(err);
  if (d == nullptr) return "errno " + std::to_string(err);
  std::string s(d);
  // The cast matters because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return errnoError(std::move(msg), err);
}

Error LinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, int err) {
  std::string msg;
  msg.append(op).append(" ").append(oldPath).append(" ").append(newPath).append(": ");
  msg.append(ErrnoText(err));
  return errnoError(std::move(msg), err);
}

bool IsNotExist(const Error& e) {
  const OSErrno* o = osErrno(e);
  return o != nullptr && o->err == ENOENT;
}

bool IsExist(const Error& e) {
  const OSErrno* o = osErrno(e);
  // ENOTEMPTY counts too: rename onto a directory with entries, or rmdir of one, can report it.
  return o != nullptr && (o->err == EEXIST || o->err == ENOTEMPTY);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = retryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return PathError("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = retryEINTR([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  // The same steps as Go's os.MkdirAll, so that the error names the
  // component that is in the way.
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as existing.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Finds the parent by skipping trailing slashes, then the last name. For "/a/b/" i goes from 5
  // to 4 to 3, and the call below creates "/a". A single relative name ends with i at 0 and does
  // not recurse.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  while (i > 0 && path[i - 1] != '/') --i;
  // path[0, i) is the parent with its trailing slash; drop that slash
  // ("/a/" -> "/a"), the root itself has nothing to create.
  if (i > 1) {
    if (Error e = MkdirAll(path.substr(0, i - 1), mode)) return e;
  }
  if (retryEINTR([&] { return ::mkdir(path.c_str(), mode); }) != 0) {
    // Kept for the error text, since the lstat below can change errno.
    int err = errno;
    // "foo/." and a directory made meanwhile by someone else are fine.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, err);
  }
  return Error();
}

Error Chmod(const std::string& path, mode_t mode) {
  if (retryEINTR([&] { return ::chmod(path.c_str(), mode); }) != 0) {
    return PathError("chmod", path, errno);
  }
  return Error();
}

Error Rename(const std::string& oldPath, const std::string& newPath) {
  if (retryEINTR([&] { return ::rename(oldPath.c_str(), newPath.c_str()); }) != 0) {
    return LinkError("rename", oldPath, newPath, errno);
  }
  return Error();
}

// Tries unlink, then rmdir, without asking for the type first. For a directory with entries,
// rmdir's ENOTEMPTY is reported; for a file that unlink could not remove, rmdir gives ENOTDIR and
// unlink's errno stays.
Error Remove(const std::string& path) {
  if (retryEINTR([&] { return ::unlink(path.c_str()); }) == 0) return Error();
  int err = errno;
  if (retryEINTR([&] { return ::rmdir(path.c_str()); }) == 0) return Error();
  // rmdir of a file says ENOTDIR; then unlink's error is the real one.
  if (errno != ENOTDIR) err = errno;
  return PathError("remove", path, err);
}

Error Symlink(const std::string& target, const std::string& linkPath) {
  if (retryEINTR([&] { return ::symlink(target.c_str(), linkPath.c_str()); }) != 0) {
    return LinkError("symlink", target, linkPath, errno);
  }
  return Error();
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  int fd = retryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return PathError("open", path, errno);
  // On success the stream owns fd, and closedir closes it; only the failure branch closes it
  // directly. A path that is not a directory fails here with ENOTDIR, since open accepts it.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return PathError("readdirent", path, err);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno before each call tells
    // them apart.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno == 0) break;
      int err = errno;
      ::closedir(dir);
      return PathError("readdirent", path, err);
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    // Copied, because the entry's storage may be reused by the next readdir.
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvane::base::fs
