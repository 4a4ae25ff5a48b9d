/*
 * Installs the mesh daemon at its configured path, accepting only bytes whose SHA-256 equals the
 * digest pinned for this machine's architecture. A copy already in place that matches ends the
 * work without a request. Otherwise each attempt streams the body into a fresh temporary file
 * beside the target and hashes it on the way. Only a matching file is made executable and renamed
 * over the target, so that path holds either the old program or the complete new one. Failed
 * downloads are retried after a pause, while local failures around them end the install at once.
 */
#include "internal/nodeagent/meshd.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "internal/base/crypto.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/nodeagent/files.h"
#include "internal/net/http_client.h"

namespace orvane::nodeagent {

using base::Error;
namespace fs = base::fs;

namespace {

// Counts the first try, so there are at most 4 pauses: 5 requests of 120 s and 4 pauses of 2 s
// bound the downloading at about 608 s.
constexpr int kDownloadAttempts = 5;
constexpr auto kRetryPause = std::chrono::seconds(2);
constexpr auto kRequestLimit = std::chrono::seconds(120);
// Requests in all, redirects included.
constexpr int kMaxRequests = 10;
// The most a download may bring: far above any mesh daemon program, and
// what keeps an answer that never ends from filling the guest's disk
// before the deadline (loopback writes some 190 MB/s).
constexpr size_t kMaxDownloadBytes = size_t{512} << 20;

// Yields 0 to 4294967295 in decimal. Names may repeat; it is the exclusive open in createTemp that
// makes the file new.
std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 4294967296ULL);
}

// A new, owner-only file beside path: ".NAME.download-N".
base::Result<std::pair<int, std::string>> createTemp(const std::string& path) {
  // The target's own directory keeps the later rename within one file system, where it can replace
  // the target in a single step.
  const std::string dir = base::path::Dir(path);
  std::string tmp;
  for (int tries = 0; tries < 10000; ++tries) {
    tmp = base::path::Join({dir, "." + base::path::Base(path) + ".download-" + randomSuffix()});
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, tmp);
    // Only a name already taken is worth another draw. Other errors, such as a missing directory,
    // would meet the next name too.
    if (errno != EEXIST) break;
  }
  return Error::Wrap("nodeagent: creating a temporary file beside " + path + ": ",
                     fs::PathError("open", tmp, errno));
}

// One download into a new temporary file. On success the file is closed and
// its path returned; on a failed download it is already removed and the
// error says why. fatal is set for a failure that no retry can mend.
base::Result<std::string> downloadOnce(const base::Context& ctx, const std::string& url,
                                       const std::string& meshdPath, const std::string& pin,
                                       bool* fatal) {
  base::Result<std::pair<int, std::string>> temp = createTemp(meshdPath);
  if (!temp.ok()) {
    *fatal = true;
    return temp.error();
  }
  const int fd = temp->first;
  const std::string tmp = temp->second;
  BodySink toFile = [fd, &tmp](std::string_view chunk) {
    // write may take fewer bytes than offered, so the loop drops what was written and offers the
    // rest. An interrupted call wrote nothing and is repeated with the same bytes.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fs::PathError("write", tmp, errno);
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  };
  base::Result<std::string> digest = fetchSHA256(ctx, url, toFile);
  Error err = digest.error();
  // Closed on success and failure alike. A close error counts, because a delayed write failure can
  // first show here, but it does not replace an earlier error.
  if (::close(fd) != 0 && !err) err = fs::PathError("close", tmp, errno);
  // A plain text comparison, so the pin must be spelled just as the hasher's hex output is.
  if (!err && *digest != pin) {
    err = Error::New("nodeagent: the door served sha256 " + *digest + ", not the pinned " + pin);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return tmp;
}

}  // namespace

// The result is both the key into the pinned digests and the end of the download's file name, so
// configuration and server must use these same spellings.
std::string meshdArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
#endif
}

base::Result<std::string> fetchSHA256(const base::Context& ctx, const std::string& url,
                                      const BodySink& sink) {
  // Redirects followed, 120 s for the whole exchange; one client for the
  // process.
  static const auto* client = new net::HTTPClient([] {
    net::ClientOptions o;
    o.maxRequests = kMaxRequests;
    o.timeout = kRequestLimit;
    o.bodyLimit = kMaxDownloadBytes;
    return o;
  }());
  base::Result<net::URL> parsed = net::parseURL(url);
  if (!parsed.ok()) return Error::Wrap("Get " + base::Quote(url) + ": ", parsed.error());
  net::HTTPRequest req;
  req.url = std::move(*parsed);
  base::SHA256Hasher hash;
  // The status is judged before the body: only a 200's body reaches sink.
  // The body streams through the client's bounded buffer.
  const net::HeadCheck only200 = [&url](const net::HTTPResponse& head) {
    if (head.status == 200) return Error();
    return Error::New("HTTP " + std::to_string(head.status) + " from " + url);
  };
  base::Result<net::HTTPResponse> got = client->send(
      ctx, req,
      [&](std::string_view chunk) {
        // The sink goes first, and its error ends the transfer, so the digest covers only chunks
        // the sink accepted.
        if (Error e = sink(chunk)) return e;
        hash.update(chunk);
        return Error();
      },
      only200);
  // Part of the body may have reached the sink by now, so the caller must discard it, as
  // downloadOnce does by removing its file.
  if (!got.ok()) return got.error();
  return hash.hex();
}

base::Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fs::PathError("open", path, errno);
  base::SHA256Hasher hash;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before the close, which could overwrite errno.
      Error e = fs::PathError("read", path, errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    hash.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return hash.hex();
}

Error InstallMeshd(const base::Context& ctx, Config cfg, const base::Logger& log) {
  return InstallMeshdWithPause(ctx, cfg, log, base::SteadyClock{});
}

Error InstallMeshdWithPause(const base::Context& ctx, const Config& cfg, const base::Logger& log,
                            const base::SteadyClock& pause) {
  if (!cfg.Meshd) return Error::New("nodeagent: no orvane-meshd pin is configured");
  const std::string arch = meshdArch();
  auto pinned = cfg.Meshd->Sha256.find(arch);
  // With no pin for this architecture nothing is downloaded; there is no unpinned fallback.
  if (pinned == cfg.Meshd->Sha256.end()) {
    return Error::New("nodeagent: no orvane-meshd sha256 is pinned for " + arch);
  }
  const std::string& pin = pinned->second;

  if (executable(cfg.MeshdPath)) {
    // A copy that cannot be read is treated like one with the wrong digest: both fall through to a
    // fresh download.
    if (base::Result<std::string> have = fileSHA256(cfg.MeshdPath); have.ok() && *have == pin) {
      log.info("orvane-meshd is already installed", {{"sha256", pin}});
      return Error();
    }
  }

  std::string origin = cfg.Meshd->DownloadBase;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  const std::string url = origin + "/downloads/" + pin + "/orvane-meshd-" + arch;

  const std::string dir = base::path::Dir(cfg.MeshdPath);
  // Has to come before the loop, since createTemp opens its file in this directory.
  if (Error e = fs::MkdirAll(dir, 0755)) return Error::Wrap("nodeagent: creating " + dir + ": ", e);

  Error last;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    bool fatal = false;
    base::Result<std::string> tmp = downloadOnce(ctx, url, cfg.MeshdPath, pin, &fatal);
    if (fatal) return tmp.error();
    if (!tmp.ok()) {
      last = tmp.error();
      // Leaves without a pause after the last attempt; the error kept in last is then wrapped
      // below.
      if (attempt == kDownloadAttempts) break;
      log.info("the orvane-meshd download failed; retrying",
               {{"url", url}, {"attempt", attempt}, {"of", kDownloadAttempts}, {"err", last.message()}});
      if (Error e = pause.sleep(ctx, kRetryPause)) return e;
      continue;
    }
    // The temporary file was created with mode 0600. The mode is widened before the rename so that
    // the program is executable from the moment it appears at its path.
    if (Error e = fs::Chmod(*tmp, 0755)) {
      ::unlink(tmp->c_str());
      return Error::Wrap("nodeagent: setting the mode of " + *tmp + ": ", e);
    }
    if (Error e = fs::Rename(*tmp, cfg.MeshdPath)) {
      ::unlink(tmp->c_str());
      return Error::Wrap("nodeagent: renaming " + cfg.MeshdPath + " into place: ", e);
    }
    log.info("installed orvane-meshd", {{"sha256", pin}, {"arch", arch}, {"url", url}});
    return Error();
  }
  return Error::Wrap("nodeagent: downloading " + url + ": ", last);
}

}  // namespace orvane::nodeagent
