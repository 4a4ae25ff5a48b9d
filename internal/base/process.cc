/*
 * Looks up executables by Go's rules and runs child processes, optionally capturing their output,
 * until they end or their context does. Process::Start resolves the name, sets up the standard
 * streams, spawns the child, opens a pidfd for it and registers a callback that kills it when the
 * context ends. Process::wait then polls the pidfd, the pipes and the context together, reaps the
 * child and turns its status into an Error. Signalling and reaping share one Killer, whose mutex
 * keeps a signal from reaching a reused pid. Captured text is complete only after wait returns,
 * and destroying a Process that was not waited for kills its child.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"

extern char** environ;

namespace orvane::base {

const Error ErrNotFound = Error::Sentinel("executable file not found in $PATH");
const Error ErrDot = Error::Sentinel("cannot run executable found relative to current directory");

namespace {

Error execError(const std::string& name, const Error& cause) {
  return Error::Wrap("exec: " + Quote(name) + ": ", cause);
}

// Keeps the errno as a typed detail beside its text, with no operation or path.
Error errnoOnly(int err) {
  return Error::WithDetail(fs::ErrnoText(err), std::make_shared<fs::OSErrno>(err));
}

// Go's findExecutable: a file (not a directory) this process may execute.
Error findExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return fs::PathError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return errnoOnly(EISDIR);
  // AT_EACCESS tests the effective user and group, which exec goes by; plain faccessat would use
  // the real ones.
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return Error();
  int err = errno;
  // ENOSYS and EPERM can mean that the check itself is unavailable, so the mode bits decide
  // instead: one execute bit for anyone is enough.
  if (err != ENOSYS && err != EPERM) return errnoOnly(err);
  if ((st.st_mode & 0111) != 0) return Error();
  return errnoOnly(EACCES);
}

// Go's ProcessState.String for a failed child.
std::string exitText(int status) {
  std::string s;
  if (WIFEXITED(status)) {
    s = "exit status " + std::to_string(WEXITSTATUS(status));
  } else {
    // sigdescr_np returns null for a signal it does not know. Signal 9 is "Killed", which becomes
    // "signal: killed" once the first letter is lowered.
    const char* d = ::sigdescr_np(WTERMSIG(status));
    std::string name = d ? d : "signal " + std::to_string(WTERMSIG(status));
    if (!name.empty()) {
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    }
    s = "signal: " + name;
  }
  if (WIFSIGNALED(status) && WCOREDUMP(status)) s += " (core dumped)";
  return s;
}

// Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage
// for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Resetting fd to -1 makes a second call harmless, so cleanup paths may overlap.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose read end is ours (non-blocking) and whose write end goes to
// the child. Both ends close on exec; posix_spawn's dup2 clears that flag
// for the child's copy.
bool makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return true;
}

// Signals to the child, never to a pid that has been reaped (and may have
// been reused). Shared with the context callback, which may outlive the
// Process object's interest in it.
struct Killer {
  std::mutex mu;
  pid_t pid = -1;
  int pidfd = -1;
  bool reaped = false;
  // Set only when a signal sent for the context was accepted, so that waitChild can tell a clean
  // exit from one that came after the context ended.
  bool killedByContext = false;

  void send(int sig, bool fromContext = false) {
    // Held across both the check and the system call, so the child cannot be reaped between them.
    std::lock_guard<std::mutex> lk(mu);
    if (reaped || pidfd < 0) return;
    if (pidfdSendSignal(pidfd, sig) == 0 && fromContext) killedByContext = true;
  }

  // Reaps the child if it has ended. Returns true once reaped.
  bool tryReap(int* status, bool block) {
    std::lock_guard<std::mutex> lk(mu);
    if (reaped || pid <= 0) return true;  // never waitpid(-1): others' children
    for (;;) {
      // A blocking wait keeps mu, and a send from another thread waits with it. The callers block
      // only after sending SIGKILL, which keeps that time short.
      pid_t r = ::waitpid(pid, status, block ? 0 : WNOHANG);
      if (r == pid) {
        reaped = true;
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }
};

}  // namespace

struct Process::Impl {
  explicit Impl(Context c) : ctx(std::move(c)) {}

  Context ctx;
  std::shared_ptr<Killer> killer = std::make_shared<Killer>();
  Context::Registration onDone;
  int outFd = -1;
  int errFd = -1;
  std::string out;
  std::string err;
  bool waited = false;
  Error result;

  ~Impl() {
    onDone.reset();
    int status;
    // If Start failed before spawning, pid is still -1 and tryReap returns true at once. Otherwise
    // a child still running is killed and collected, so that no zombie is left.
    if (!killer->tryReap(&status, false)) {
      killer->send(SIGKILL);
      killer->tryReap(&status, true);
    }
    closeFd(outFd);
    closeFd(errFd);
    // The context callback may still hold the killer. Closing under the lock leaves -1 behind, so
    // a late send stops there and does not use a descriptor number that now means something else.
    std::lock_guard<std::mutex> lk(killer->mu);
    closeFd(killer->pidfd);
  }

  // Reads what is there; closes the descriptor at the end of the stream.
  static void drain(int& fd, std::string& into) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN means empty for now, and the descriptor stays open for the next poll. End of stream
      // or another error closes it, and the resulting -1 tells the wait loop that this stream is
      // finished.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closeFd(fd);
      return;
    }
  }

  Error waitChild() {
    int status = 0;
    bool exited = false;
    bool ctxDone = false;
    const int doneFd = ctx.doneFd();
    for (;;) {
      // The child's exit alone is not enough: output may remain in the pipes, and a grandchild
      // that inherited a write end keeps its stream open. Streams that are not captured are -1
      // from the start.
      if (exited && outFd < 0 && errFd < 0) break;
      if (exited && ctxDone) {
        // Killed for the context: whatever still holds the pipes (a
        // grandchild) is not waited for.
        if (outFd >= 0) drain(outFd, out);
        if (errFd >= 0) drain(errFd, err);
        closeFd(outFd);
        closeFd(errFd);
        break;
      }
      pollfd fds[4];
      nfds_t n = 0;
      // Entries are added only when needed, so these remember their positions, with -1 for absent.
      // With the child reaped, stdout closed and stderr open, iErr is 0 and iDone is 1.
      int iPid = -1, iOut = -1, iErr = -1, iDone = -1;
      // The pidfd of an ended child stays readable, so polling it after the reap would make this
      // loop spin.
      if (!exited) {
        iPid = static_cast<int>(n);
        fds[n++] = {killer->pidfd, POLLIN, 0};
      }
      if (outFd >= 0) {
        iOut = static_cast<int>(n);
        fds[n++] = {outFd, POLLIN, 0};
      }
      if (errFd >= 0) {
        iErr = static_cast<int>(n);
        fds[n++] = {errFd, POLLIN, 0};
      }
      if (!ctxDone && doneFd >= 0) {
        iDone = static_cast<int>(n);
        fds[n++] = {doneFd, POLLIN, 0};
      }
      // A context without a descriptor cannot wake poll, so ctx.done() is then checked at least
      // about every 100 ms.
      int r = ::poll(fds, n, doneFd >= 0 ? -1 : 100);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Nothing sensible is left but to end the child and collect it.
        killer->send(SIGKILL);
        killer->tryReap(&status, true);
        closeFd(outFd);
        closeFd(errFd);
        break;
      }
      if ((iDone >= 0 && fds[iDone].revents != 0) || (doneFd < 0 && ctx.done())) {
        ctxDone = true;
        // The registered callback may have sent this already. A repeated SIGKILL changes nothing,
        // and send does nothing once the child is reaped.
        killer->send(SIGKILL, true);
      }
      // Tests for any event, since a closed write end can show up as POLLHUP without POLLIN, and
      // drain must still run to see the end of the stream.
      if (iOut >= 0 && fds[iOut].revents != 0) drain(outFd, out);
      if (iErr >= 0 && fds[iErr].revents != 0) drain(errFd, err);
      if (iPid >= 0 && fds[iPid].revents != 0) exited = killer->tryReap(&status, false);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      // It finished although it was told to die: the context still ended
      // the work, as Go's exec reports it.
      bool killed;
      {
        std::lock_guard<std::mutex> lk(killer->mu);
        killed = killer->killedByContext;
      }
      return killed ? ctx.err() : Error();
    }
    auto detail = std::make_shared<ExitDetail>();
    if (WIFEXITED(status)) {
      detail->exitCode = WEXITSTATUS(status);
    } else {
      // Without WUNTRACED, waitpid reports only children that ended, so one that did not exit was
      // ended by a signal. A child killed for the context comes here too and yields "signal:
      // killed", not ctx.err().
      detail->signal = WTERMSIG(status);
      detail->coreDumped = WCOREDUMP(status);
    }
    return Error::WithDetail(exitText(status), std::move(detail));
  }
};

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (Error e = findExecutable(name)) return execError(name, e);
    return name;
  }
  const char* env = std::getenv("PATH");
  std::string_view list = env ? env : "";
  // An empty PATH has no entries at all; otherwise "a::b" has three.
  size_t start = 0;
  // list never shrinks, so this tests only for an empty PATH, and the break below ends the scan.
  // For "a::b" start takes the values 0, 2 and 3, giving "a", "." and "b".
  while (!list.empty()) {
    size_t colon = list.find(':', start);
    std::string_view dir =
        list.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (dir.empty()) dir = ".";
    std::string file = path::Join({dir, name});
    if (!findExecutable(file)) {
      // Join cleans "./tool" to "tool", so a hit through "." or another relative entry is refused
      // here, and later entries are not tried.
      if (!path::IsAbs(file)) return execError(name, ErrDot);
      return file;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return execError(name, ErrNotFound);
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, const std::string& name,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& opts) {
  if (name.empty()) return Error::New("exec: no command");
  std::string file = name;
  if (name.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(name);
    if (!found.ok()) return found.error();
    file = std::move(found.value());
  }
  if (Error e = ctx.err()) return e;

  auto impl = std::make_unique<Impl>(ctx);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Closes whatever is still open, as unused or handed-over ends are -1. It must run exactly once
  // on each path, because it also destroys the actions.
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[0]);
    closeFd(errPipe[1]);
  };
  auto route = [&](int target, Stream mode, int pipeFds[2], int nullFlags) -> int {
    if (mode == Stream::Inherit) return 0;
    // Standard input has nothing to capture, so for target 0 Capture also opens /dev/null.
    if (mode == Stream::Capture && target != 0) {
      if (!makePipe(pipeFds)) return errno;
      return posix_spawn_file_actions_adddup2(&actions, pipeFds[1], target);
    }
    return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullFlags, 0);
  };
  // The child performs these actions in the order they are added. The closefrom step must stay
  // last, or it would close the pipe ends that dup2 still has to copy.
  int rc = route(0, opts.stdinMode, nullptr, O_RDONLY);
  if (rc == 0) rc = route(1, opts.stdoutMode, outPipe, O_WRONLY);
  if (rc == 0) rc = route(2, opts.stderrMode, errPipe, O_WRONLY);
  // Descriptors that someone opened without close-on-exec stay ours too.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc != 0) {
    cleanup();
    return fs::PathError("fork/exec", file, rc);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec, so the child is given an empty mask and default
  // actions whatever this process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The child sees the name as the caller gave it, while file is the path that is run. The array
  // only borrows its strings, which outlive the spawn call.
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A given list replaces the whole environment, even when it is empty; without one the child
  // inherits ours.
  if (opts.env) {
    for (const std::string& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  rc = posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(),
                   opts.env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return fs::PathError("fork/exec", file, rc);
  }
  // While we hold a write end, reading never reaches the end of the stream and wait would not
  // return.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  impl->outFd = outPipe[0];
  impl->errFd = errPipe[0];
  // impl owns the read ends now, so cleanup must not close them.
  outPipe[0] = errPipe[0] = -1;
  cleanup();

  impl->killer->pid = pid;
  // The child is not reaped by anyone else, so its pid is still ours.
  impl->killer->pidfd = pidfdOpen(pid);
  if (impl->killer->pidfd < 0) {
    // Saved before the calls below can change errno. Without a pidfd send does nothing, hence the
    // plain kill by pid.
    int err = errno;
    ::kill(pid, SIGKILL);
    int status;
    impl->killer->tryReap(&status, true);
    return fs::PathError("pidfd_open", file, err);
  }
  // Runs at once when the context ended meanwhile.
  impl->onDone = ctx.onDone([k = impl->killer] { k->send(SIGKILL, true); });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;

pid_t Process::pid() const { return impl_->killer->pid; }

void Process::signal(int sig) { impl_->killer->send(sig); }

Error Process::wait() {
  if (!impl_->waited) {
    // The result is stored, so later calls return the same error without touching the reaped
    // child.
    impl_->result = impl_->waitChild();
    impl_->waited = true;
    impl_->onDone.reset();
  }
  return impl_->result;
}

const std::string& Process::stdoutText() const { return impl_->out; }
const std::string& Process::stderrText() const { return impl_->err; }

RunOutput RunProcess(const Context& ctx, const std::string& name,
                     const std::vector<std::string>& args, const ProcessOptions& opts) {
  Result<std::unique_ptr<Process>> p = Process::Start(ctx, name, args, opts);
  if (!p.ok()) return RunOutput{"", "", p.error()};
  Error e = (*p)->wait();
  // The texts are copied out before p is destroyed, and a failed child's output is returned along
  // with its error.
  return RunOutput{(*p)->stdoutText(), (*p)->stderrText(), e};
}

}  // namespace orvane::base
