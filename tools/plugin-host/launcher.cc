/*
 * Starts a plugin as a child process, optionally inside its own root, and decodes the line it
 * prints to say where it listens. Start prepares everything that needs memory before fork, and a
 * close-on-exec pipe tells the parent whether entering the root failed. The caller then uses
 * readLine for the handshake and drain for the rest, in that order, since both read the same pipe.
 * waitExit records the exit in reaped_, which stops later signals to a pid that may have been
 * reused. ForkThread hands a caller's function to one long-lived thread and blocks until it has
 * run.
 */
#include "tools/plugin-host/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/base64.h"
#include "internal/base/wait_fd.h"

namespace orvane::pluginhost {

using base::Error;
using base::Result;

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The steps of entering a plugin root, in the child; a failed one is
// reported to the parent as {step, errno}.
constexpr const char* kRootSteps[] = {"unshare mount namespace", "make mounts private",
                                      "bind socket directory", "chroot", "chdir"};

// Runs in the forked child (async-signal-safe calls only); returns the
// failed step or -1.
int EnterRoot(const char* root, const char* socketDir, const char* bindTarget) {
  // The numbers returned index kRootSteps, so both must change together. The bind comes before
  // chroot because socketDir is a path in the host's file tree. Private mounts keep the bind from
  // spreading back to the host's namespace, and the final chdir is needed because chroot leaves
  // the working directory outside the new root.
  if (::unshare(CLONE_NEWNS) != 0) return 0;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 1;
  if (::mount(socketDir, bindTarget, nullptr, MS_BIND, nullptr) != 0) return 2;
  if (::chroot(root) != 0) return 3;
  if (::chdir("/") != 0) return 4;
  return -1;
}

}  // namespace

Result<Handshake> ParseHandshake(const std::string& raw) {
  std::string line = Trim(raw);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // "1|5|unix|/tmp/p.sock|grpc" gives five parts. An empty field is kept as an empty string, so
    // later fields hold their positions.
    size_t bar = line.find('|', start);
    parts.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (parts.size() < 4) return Error::New("Unrecognized remote plugin message: " + line);
  Handshake hs;
  hs.coreVersion = std::atoi(parts[0].c_str());
  // The text is compared as well because atoi would read "1x" as 1.
  if (hs.coreVersion != 1 || parts[0] != "1") {
    return Error::New("incompatible core API version with plugin. Plugin version: " + parts[0] +
                      ", Core version: 1");
  }
  hs.appVersion = std::atoi(parts[1].c_str());
  if (parts[1] != "5") {
    return Error::New("incompatible API version with plugin. Plugin version: " + parts[1] +
                      ", Client versions: [5]");
  }
  hs.network = parts[2];
  if (hs.network != "unix" && hs.network != "tcp") {
    return Error::New("unknown address type: " + hs.network);
  }
  hs.address = parts[3];
  // A four-field line counts as netrpc and is therefore refused just below.
  hs.protocol = parts.size() > 4 ? parts[4] : "netrpc";
  if (hs.protocol != "grpc") return Error::New("unsupported plugin protocol \"" + hs.protocol + "\"");
  // A certificate field of 50 characters or fewer is ignored and leaves serverCertDer empty.
  if (parts.size() > 5 && parts[5].size() > 50) {
    if (parts[5].find('=') != std::string::npos) {
      return Error::New("error parsing server cert: illegal base64 data (padding)");
    }
    auto der = base::DecodeBase64RawStd(parts[5]);
    if (!der.ok()) return Error::Wrap("error parsing server cert: ", der.error());
    hs.serverCertDer = *der;
  }
  return hs;
}

Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const std::string& path,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<std::string>& env,
                                                            const std::string& root,
                                                            const std::string& socketDir) {
  std::string bindTarget;
  if (!root.empty()) {
    // Root "/srv/p" and socketDir "/tmp" give "/srv/p//tmp", which names the same directory as
    // "/srv/p/tmp". It has to exist before the child can bind onto it.
    bindTarget = root + "/" + socketDir;
    std::error_code ec;
    std::filesystem::create_directories(bindTarget, ec);
    if (ec) return Error::New("plugin root: " + bindTarget + ": " + ec.message());
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));
  // Closed by a successful exec; carries {step, errno} when entering the
  // root failed.
  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error::New(std::string("pipe: ") + std::strerror(e));
  }
  // Both arrays are built before fork because allocating in the child is not async-signal-safe.
  // They point into the caller's strings, which outlive this call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {out[0], out[1], failed[0], failed[1]}) ::close(fd);
    return Error::New(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    // Descriptors made by dup2 do not inherit close-on-exec, so standard input and output survive
    // the exec while the original pipe ends close.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // A blocked mask and ignored signals pass through exec. The host blocks SIGINT and SIGTERM and
    // ignores SIGPIPE, so the plugin would start that way without these resets.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // A development host takes its plugin down with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!root.empty()) {
      int step = EnterRoot(root.c_str(), socketDir.c_str(), bindTarget.c_str());
      if (step >= 0) {
        int report[2] = {step, errno};
        (void)!::write(failed[1], report, sizeof report);
        ::_exit(127);
      }
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(failed[1]);
  int report[2];
  ssize_t got;
  // Blocks until the child execs, exits or reports. The parent has to close its own write end
  // first, or end of file would not arrive. A failed exec also yields zero bytes here; it shows
  // later as a closed stdout and exit status 127.
  do {
    got = ::read(failed[0], report, sizeof report);
  } while (got < 0 && errno == EINTR);
  ::close(failed[0]);
  if (got == static_cast<ssize_t>(sizeof report)) {
    ::close(out[0]);
    // Reaps the child, which has no PluginProcess to do it.
    int status;
    ::waitpid(pid, &status, 0);
    return Error::New("plugin root " + root + ": " + kRootSteps[report[0]] + ": " +
                      std::strerror(report[1]));
  }
  auto p = std::unique_ptr<PluginProcess>(new PluginProcess());
  p->pid_ = pid;
  p->stdout_ = out[0];
  return p;
}

PluginProcess::~PluginProcess() {
  // The kill comes first so that the pipe can reach end of file and let the drainer finish. The
  // descriptor is closed after the join, so the thread cannot read from a reused number.
  if (!reaped_) {
    kill();
    (void)waitExit(std::chrono::seconds(5));
  }
  if (drainer_.joinable()) drainer_.join();
  if (stdout_ >= 0) ::close(stdout_);
}

Result<std::string> PluginProcess::readLine(const base::Context& ctx) {
  char buf[4096];
  for (;;) {
    // One read may bring several lines or part of one; what follows the newline stays in buffered_
    // for the next call.
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (Error e = base::WaitFd(ctx, stdout_, POLLIN)) {
      if (ctx.done()) return Error::Wrap("timeout while waiting for plugin to start: ", ctx.err());
      return Error::Wrap("waiting for plugin to start: ", e);
    }
    ssize_t r = ::read(stdout_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // End of file before a newline is an error, even when part of a line has arrived.
    if (r <= 0) {
      return Error::New("plugin exited before we could connect");
    }
    buffered_.append(buf, static_cast<size_t>(r));
  }
}

void PluginProcess::drain() {
  // The thread gets a copy of the descriptor and touches no member of this object.
  int fd = stdout_;
  drainer_ = std::thread([fd] {
    char buf[4096];
    while (true) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
    }
  });
}

Result<int> PluginProcess::waitExit(std::chrono::milliseconds timeout) {
  // The kernel gives out an exit status once, so later calls are answered from the stored one.
  if (reaped_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      return status;
    }
    if (r < 0 && errno != EINTR) return Error::New(std::string("wait: ") + std::strerror(errno));
    // Checked after waitpid, so a timeout of zero still polls once. Otherwise the process is
    // polled every 5 ms.
    if (std::chrono::steady_clock::now() >= until) return Error::New("plugin is still running");
    ::usleep(5000);
  }
}

void PluginProcess::kill() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

ForkThread::ForkThread() : thread_([this] { loop(); }) {}

ForkThread::~ForkThread() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ForkThread::run(const std::function<void()>& fn) {
  std::unique_lock<std::mutex> lock(mu_);
  // A second caller waits here until the first has cleared job_.
  cv_.wait(lock, [this] { return job_ == nullptr; });
  // Only the address is stored; fn stays valid because run does not return before done_ is set.
  job_ = &fn;
  done_ = false;
  cv_.notify_all();
  cv_.wait(lock, [this] { return done_; });
  job_ = nullptr;
  cv_.notify_all();
}

void ForkThread::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // job_ remains set until run wakes up, so without the done_ test the same job could run twice.
    cv_.wait(lock, [this] { return stopping_ || (job_ != nullptr && !done_); });
    if (stopping_) return;
    const std::function<void()>* job = job_;
    // The job runs without mu_, so a slow start does not hold the lock.
    lock.unlock();
    (*job)();
    lock.lock();
    done_ = true;
    cv_.notify_all();
  }
}

}  // namespace orvane::pluginhost
