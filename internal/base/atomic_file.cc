#include "internal/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "internal/base/fs.h"
#include "internal/base/path.h"

namespace orvane::base {

namespace {

// A decimal number below 2^32, the form Go's os.CreateTemp uses.
std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(rng()));
}

// Returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Error WriteFileAtomic(std::string_view prefix, const std::string& path, std::string_view data,
                      mode_t mode) {
  const std::string dir = path::Dir(path);
  const std::string hidden = "." + path::Base(path) + ".tmp-";
  std::string tmp;
  int fd = -1;
  // A collision with a leftover of someone else is retried with a new name;
  // any other failure is final.
  for (int tries = 0; tries < 10000; ++tries) {
    tmp = path::Join({dir, hidden + randomSuffix()});
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    return Error::Wrap(std::string(prefix) + "creating a temporary file beside " + path + ": ",
                       fs::PathError("open", tmp, errno));
  }

  auto fail = [&](std::string_view step, const Error& cause) {
    ::unlink(tmp.c_str());
    return Error::Wrap(std::string(prefix) + std::string(step) + " " + path + ": ", cause);
  };
  auto failOpen = [&](std::string_view step, const Error& cause) {
    ::close(fd);
    return fail(step, cause);
  };
  if (int err = writeAll(fd, data)) return failOpen("writing", fs::PathError("write", tmp, err));
  if (::fchmod(fd, mode) != 0) {
    return failOpen("setting the mode of", fs::PathError("chmod", tmp, errno));
  }
  if (::fsync(fd) != 0) return failOpen("syncing", fs::PathError("sync", tmp, errno));
  // The descriptor is gone after close, whatever it reports.
  if (::close(fd) != 0) return fail("closing", fs::PathError("close", tmp, errno));
  if (Error e = fs::Rename(tmp, path)) {
    ::unlink(tmp.c_str());
    return Error::Wrap(std::string(prefix) + "renaming " + path + " into place: ", e);
  }
  return Error();
}

}  // namespace orvane::base
