/*
 * Gives the node agent its common ways to write files, read KEY=VALUE files, run programs and pick
 * text out of JSON. The writers create the parent directory and then hand over to the atomic
 * writers in base, and firstValue hands what it finds to valueString. Failures that matter come
 * back as an Error, while the yes-or-no checks fold them into false.
 */
#include "internal/nodeagent/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "internal/base/atomic_file.h"
#include "internal/base/float.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace orvane::nodeagent {

using base::Error;
namespace fs = base::fs;

Error writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = base::path::Dir(path);
  // The parent is created with 0700 whatever mode the file gets, so a file meant for other users
  // needs its directory opened up separately.
  if (Error e = fs::MkdirAll(dir, 0700)) return Error::Wrap("nodeagent: creating " + dir + ": ", e);
  return base::WriteFileAtomic("nodeagent: ", path, data, mode);
}

Error writeAtomicFiles(const std::vector<FileWrite>& files) {
  std::vector<base::AtomicWrite> batch;
  batch.reserve(files.size());
  std::string made;  // the directory made last; files often share one
  for (const FileWrite& f : files) {
    const std::string dir = base::path::Dir(f.path);
    // Only the last directory is remembered: the order a, a, b, a calls MkdirAll three times,
    // which costs a little but changes nothing.
    if (dir != made) {
      if (Error e = fs::MkdirAll(dir, 0700)) return Error::Wrap("nodeagent: creating " + dir + ": ", e);
      made = dir;
    }
    // Comes before the batch writes its own temporary files. This whole loop runs before the first
    // write, so a failure in it leaves the target files as they were.
    base::RemoveAtomicLeftovers(f.path);
    batch.push_back({f.path, f.data, f.mode});
  }
  return base::WriteFilesAtomic("nodeagent: ", batch);
}

// Reads in blocks of 8192 bytes and takes out complete lines; pending carries an unfinished line
// over to the next block. Any error discards the lines read so far.
base::Result<EnvFile> readEnvFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as empty; a file that exists but may not be opened is an error.
    if (errno == ENOENT) return EnvFile{};
    return fs::PathError("open", path, errno);
  }
  constexpr size_t kMaxLine = 65536;  // a line with its line feed
  EnvFile env;
  std::string pending;
  char buf[8192];
  auto takeLine = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". Lines without one are
    // skipped. Nothing is trimmed or unquoted, and "#A=1" sets the key "#A".
    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    env.emplace(line.substr(0, eq), line.substr(eq + 1));
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = fs::PathError("read", path, errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The line feed counts: 65535 bytes of text plus the line feed pass, one byte more fails.
      if (nl - start + 1 > kMaxLine) {
        ::close(fd);
        return Error::New("bufio.Scanner: token too long");
      }
      takeLine(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    // A tail this long could not fit within the limit even if its line feed came next. Stopping
    // here also keeps pending from growing without bound on a file with no line feeds.
    if (pending.size() >= kMaxLine) {
      ::close(fd);
      return Error::New("bufio.Scanner: token too long");
    }
  }
  ::close(fd);
  // The last line counts even without a line feed.
  if (!pending.empty()) takeLine(std::move(pending));
  return env;
}

// stat follows symbolic links, so a link to a non-empty regular file is true. Missing paths,
// directories and stat failures are all false.
bool fileNonEmpty(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Error ensureDir(const std::string& path, mode_t mode) {
  if (Error e = fs::MkdirAll(path, mode)) return e;
  // mkdir's mode is cut down by the umask and does not touch a directory that already exists, so
  // the mode is set again here.
  return fs::Chmod(path, mode);
}

// True when any of the owner, group or other execute bits is set, which does not prove that this
// process may run the file.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

RunResult run(const base::Context& ctx, const std::string& name,
              const std::vector<std::string>& args) {
  base::RunOutput o = base::RunProcess(ctx, name, args);
  if (!o.error) return {std::move(o.out), Error()};
  const std::string prefix = "nodeagent: " + name + " " + base::JoinStrings(args, " ") + ": ";
  // What the program wrote to standard error explains more than an exit status, so it replaces the
  // original error when there is any. The result then no longer carries a context's error, so
  // callers that care must ask ctx themselves. Standard output is returned on failure too.
  std::string complaint = base::TrimSpace(o.err);
  if (!complaint.empty()) return {std::move(o.out), Error::New(prefix + complaint)};
  return {std::move(o.out), Error::Wrap(prefix, o.error)};
}

Error sleep(const base::Context& ctx, std::chrono::nanoseconds d) { return base::SleepContext(ctx, d); }

std::pair<std::string, bool> firstValue(const JSONObject& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) return {"", false};
  return valueString(it->second);
}

// The flag says whether there is usable text: "x" gives {"x", true} and 6443 gives {"6443", true},
// while empty text, booleans, null, arrays and objects give {"", false}.
std::pair<std::string, bool> valueString(const base::json::Value& value) {
  if (value.is_string()) return {value.text(), !value.text().empty()};
  // Every JSON number is a float64 to the decoder that feeds these helpers,
  // so integers too are printed through "%.0f" (12345678901234567890 comes
  // out as the nearest double).
  if (value.is_number()) {
    base::Result<double> d = base::json::NumberToDouble(value);
    if (d.ok()) return {base::FormatFloatNoFraction(*d), true};
  }
  return {"", false};
}

std::string stripSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte is fine for UTF-8, where these six values never occur inside a longer
  // character.
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

std::string errString(const Error& e) { return e.message(); }

}  // namespace orvane::nodeagent
