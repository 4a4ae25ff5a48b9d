#include "internal/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The start of the names of path's temporary files: ".NAME.tmp-".
std::string tempPrefix(const std::string& path) { return "." + path::Base(path) + ".tmp-"; }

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

// A file of the batch on its way: its temporary file, open until flushed.
struct Pending {
  const AtomicWrite* file;
  std::string tmp;
  int fd = -1;
};

// The batch's temporary files from `from` on: closed and removed.
void abandon(std::vector<Pending>& pending, size_t from) {
  for (size_t i = from; i < pending.size(); ++i) {
    if (pending[i].fd >= 0) ::close(pending[i].fd);
    pending[i].fd = -1;
    ::unlink(pending[i].tmp.c_str());
  }
}

// Creates the hidden temporary file beside f.path, exclusively. A collision
// with a leftover of someone else is retried with a new name; any other
// failure is final.
Error createTemp(std::string_view prefix, const AtomicWrite& f, Pending* p) {
  const std::string dir = path::Dir(f.path);
  const std::string hidden = tempPrefix(f.path);
  for (int tries = 0; tries < 10000; ++tries) {
    p->tmp = path::Join({dir, hidden + randomSuffix()});
    p->fd = ::open(p->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (p->fd >= 0 || errno != EEXIST) break;
  }
  if (p->fd >= 0) return Error();
  return Error::Wrap(std::string(prefix) + "creating a temporary file beside " + f.path + ": ",
                     fs::PathError("open", p->tmp, errno));
}

Error stepFailed(std::string_view prefix, std::string_view step, const AtomicWrite& f,
                 const Error& cause) {
  return Error::Wrap(std::string(prefix) + std::string(step) + " " + f.path + ": ", cause);
}

// A rename is only a change of the directory: until the directory itself is
// flushed, a power loss may bring back the old file, or keep a later rename
// (a done stamp) while dropping an earlier one. Each directory once.
Error syncDirectories(std::string_view prefix, const std::vector<AtomicWrite>& files) {
  std::vector<std::string> dirs;
  for (const AtomicWrite& f : files) {
    std::string dir = path::Dir(f.path);
    if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return stepFailed(prefix, "syncing the directory of", f, fs::PathError("open", dir, errno));
    }
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    // EINVAL: a file system that cannot flush a directory (some FUSE ones).
    if (synced != 0 && err != EINVAL) {
      return stepFailed(prefix, "syncing the directory of", f, fs::PathError("sync", dir, err));
    }
    dirs.push_back(std::move(dir));
  }
  return Error();
}

}  // namespace

void RemoveAtomicLeftovers(const std::string& path) {
  const std::string dir = path::Dir(path);
  const std::string hidden = tempPrefix(path);
  auto names = fs::ReadDirNames(dir);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (name.starts_with(hidden)) ::unlink(path::Join({dir, name}).c_str());
  }
}

Error WriteFileAtomic(std::string_view prefix, const std::string& path, std::string_view data,
                      mode_t mode) {
  return WriteFilesAtomic(prefix, {{path, data, mode}});
}

Error WriteFilesAtomic(std::string_view prefix, const std::vector<AtomicWrite>& files) {
  std::vector<Pending> pending;
  pending.reserve(files.size());
  for (const AtomicWrite& f : files) {
    Pending p{&f, "", -1};
    if (Error e = createTemp(prefix, f, &p)) {
      abandon(pending, 0);
      return e;
    }
    pending.push_back(p);
    Error failed;
    if (int err = writeAll(p.fd, f.data)) {
      failed = stepFailed(prefix, "writing", f, fs::PathError("write", p.tmp, err));
    } else if (::fchmod(p.fd, f.mode) != 0) {
      failed = stepFailed(prefix, "setting the mode of", f, fs::PathError("chmod", p.tmp, errno));
    }
    if (failed) {
      abandon(pending, 0);
      return failed;
    }
  }

  // Start writing every file out before waiting for any: fsync then mostly
  // waits for work already under way. Only advice; fsync reports failures.
  if (pending.size() > 1) {
    for (const Pending& p : pending) ::sync_file_range(p.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  for (Pending& p : pending) {
    if (::fsync(p.fd) != 0) {
      Error e = stepFailed(prefix, "syncing", *p.file, fs::PathError("sync", p.tmp, errno));
      abandon(pending, 0);
      return e;
    }
    // The descriptor is gone after close, whatever it reports.
    const int closed = ::close(p.fd);
    p.fd = -1;
    if (closed != 0) {
      Error e = stepFailed(prefix, "closing", *p.file, fs::PathError("close", p.tmp, errno));
      abandon(pending, 0);
      return e;
    }
  }

  for (size_t i = 0; i < pending.size(); ++i) {
    if (Error e = fs::Rename(pending[i].tmp, pending[i].file->path)) {
      abandon(pending, i);
      return Error::Wrap(std::string(prefix) + "renaming " + pending[i].file->path + " into place: ", e);
    }
  }
  return syncDirectories(prefix, files);
}

}  // namespace orvane::base
