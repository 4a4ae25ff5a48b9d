#include "internal/base/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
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

// A file of the batch on its way: its temporary file, open until flushed,
// and a second descriptor of it that holds the writer's lock (see
// lockAsWriter) until the file has been renamed or removed.
struct Pending {
  const AtomicWrite* file;
  std::string tmp;
  int fd = -1;
  int lock = -1;
};

void closeLock(Pending& p) {
  if (p.lock >= 0) ::close(p.lock);
  p.lock = -1;
}

// The batch's temporary files from `from` on: closed and removed. The lock
// goes last, so that no one takes the name for a leftover meanwhile.
void abandon(std::vector<Pending>& pending, size_t from) {
  for (size_t i = from; i < pending.size(); ++i) {
    if (pending[i].fd >= 0) ::close(pending[i].fd);
    pending[i].fd = -1;
    ::unlink(pending[i].tmp.c_str());
    closeLock(pending[i]);
  }
}

// Whether the name still leads to the open file.
bool sameFile(int fd, const std::string& name) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::lstat(name.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// An exclusive flock on a temporary file marks it as a live writer's: the
// kernel drops it when the writer dies, which is what tells a leftover from
// a file being written (RemoveAtomicLeftovers). False when the file is
// taken: a remover locked it between its creation and this call, and has
// removed it or is about to.
bool lockAsWriter(int fd, const std::string& tmp) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  // A file system without flock: no remover can lock the file either, so
  // it never takes it for a leftover.
  if (locked != 0) return errno != EWOULDBLOCK;
  return sameFile(fd, tmp);
}

// Creates the hidden temporary file beside f.path, exclusively, and locks
// it. A collision with someone else's file, or a file a remover took, is
// retried with a new name; any other failure is final.
Error createTemp(std::string_view prefix, const AtomicWrite& f, Pending* p) {
  const std::string dir = path::Dir(f.path);
  const std::string hidden = tempPrefix(f.path);
  int err = 0;
  for (int tries = 0; tries < 10000; ++tries) {
    p->tmp = path::Join({dir, hidden + randomSuffix()});
    p->fd = ::open(p->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (p->fd < 0) {
      err = errno;
      if (err == EEXIST) continue;
      break;
    }
    if (!lockAsWriter(p->fd, p->tmp)) {
      ::close(p->fd);
      p->fd = -1;
      err = EEXIST;
      continue;
    }
    // Held until the rename: the lock outlives the close of fd, which is
    // where close reports its errors.
    p->lock = ::fcntl(p->fd, F_DUPFD_CLOEXEC, 0);
    if (p->lock >= 0) return Error();
    err = errno;
    ::close(p->fd);
    p->fd = -1;
    ::unlink(p->tmp.c_str());
    return Error::Wrap(std::string(prefix) + "creating a temporary file beside " + f.path + ": ",
                       fs::PathError("fcntl", p->tmp, err));
  }
  return Error::Wrap(std::string(prefix) + "creating a temporary file beside " + f.path + ": ",
                     fs::PathError("open", p->tmp, err));
}

Error stepFailed(std::string_view prefix, std::string_view step, const AtomicWrite& f,
                 const Error& cause) {
  return Error::Wrap(std::string(prefix) + std::string(step) + " " + f.path + ": ", cause);
}

// A rename is only a change of the directory: until the directory itself is
// flushed, a power loss may bring back the old file, or keep a later rename
// (a done stamp) while dropping an earlier one. Each directory once, all of
// them even after a failure. The files are in place by now, so the error
// says so: the caller knows that its readers see the new content and that
// writing again is what makes it last.
Error syncDirectories(std::string_view prefix, const std::vector<AtomicWrite>& files) {
  std::vector<std::string> dirs;
  Error first;
  for (const AtomicWrite& f : files) {
    std::string dir = path::Dir(f.path);
    if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    Error failed;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      failed = fs::PathError("open", dir, errno);
    } else {
      const int synced = ::fsync(fd);
      const int err = errno;
      ::close(fd);
      // EINVAL: a file system that cannot flush a directory (some FUSE ones).
      if (synced != 0 && err != EINVAL) failed = fs::PathError("sync", dir, err);
    }
    if (failed && !first) {
      const std::string what = files.size() == 1 ? f.path + " is in place, but syncing its directory failed: "
                                                 : "the files are in place, but syncing the directory of " +
                                                       f.path + " failed: ";
      first = Error::Wrap(std::string(prefix) + what, failed);
    }
    dirs.push_back(std::move(dir));
  }
  return first;
}

}  // namespace

void RemoveAtomicLeftovers(const std::string& path) {
  const std::string dir = path::Dir(path);
  const std::string hidden = tempPrefix(path);
  auto names = fs::ReadDirNames(dir);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(hidden)) continue;
    const std::string tmp = path::Join({dir, name});
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A live writer holds its lock from just after creating the file until
    // it has renamed it; one that got the file's lock here is dead, or has
    // not locked yet and then makes another file (lockAsWriter). The file
    // is removed while the lock is held, so that no writer takes it over.
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0 && sameFile(fd, tmp)) ::unlink(tmp.c_str());
    ::close(fd);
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
    Pending p{&f, "", -1, -1};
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
    closeLock(pending[i]);
  }
  return syncDirectories(prefix, files);
}

}  // namespace orvane::base
