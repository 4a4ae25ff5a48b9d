// File-system calls with Go-shaped error texts ("open /x: no such file or
// directory"). Each error carries the errno as an OSErrno detail so that a
// caller can test for ErrNotExist and friends.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace orvane::base::fs {

struct OSErrno final : ErrorDetail {
  explicit OSErrno(int e) : err(e) {}
  int err;
};

// "OP PATH: REASON" where REASON is strerror in the C locale with the first
// letter lower-cased ("no such file or directory").
Error PathError(std::string_view op, std::string_view path, int err);
// "OP OLD NEW: REASON"
Error LinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, int err);
// The reason text alone for an errno ("permission denied").
std::string ErrnoText(int err);

// True when the chain carries ENOENT.
bool IsNotExist(const Error& e);
bool IsExist(const Error& e);

// Error texts name the failing step as Go's os package does:
// "open P: ...", "read P: ...", "mkdir P: ...", "chmod P: ...",
// "rename O N: ...", "remove P: ...", "symlink T L: ...".
Result<std::string> ReadFile(const std::string& path);
// Go's os.MkdirAll: existing directories are fine; a non-directory in the
// way fails with "mkdir THAT-COMPONENT: not a directory".
Error MkdirAll(const std::string& path, mode_t mode);
Error Chmod(const std::string& path, mode_t mode);
Error Rename(const std::string& oldPath, const std::string& newPath);
// A file or an empty directory.
Error Remove(const std::string& path);
Error Symlink(const std::string& target, const std::string& linkPath);
// The entry names, sorted, without "." and "..". "open P: ..." when the
// path is missing, "readdirent P: not a directory" for a file.
Result<std::vector<std::string>> ReadDirNames(const std::string& path);

}  // namespace orvane::base::fs
