// Child processes with Go's os/exec semantics: PATH look-up for a name
// without "/", execve (never a shell fallback), a reset signal mask and
// default dispositions in the child, and the child killed (SIGKILL) when the
// context ends. Error texts follow Go: "exit status 1", "signal: killed",
// "exec: \"x\": executable file not found in $PATH",
// "fork/exec /x: permission denied", "context canceled".
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace orvane::base {

// How a started child ended, carried by the error of a failed wait.
struct ExitDetail final : ErrorDetail {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;     // 0 when it exited
  bool coreDumped = false;
};

// The causes behind LookPath's errors, for Is():
// "executable file not found in $PATH" and
// "cannot run executable found relative to current directory".
extern const Error ErrNotFound;
extern const Error ErrDot;

// Where a child's standard stream goes.
enum class Stream {
  Null,     // /dev/null
  Inherit,  // the parent's own descriptor
  Capture,  // collected into a buffer
};

struct ProcessOptions {
  Stream stdinMode = Stream::Null;
  Stream stdoutMode = Stream::Capture;
  Stream stderrMode = Stream::Capture;
  // Replaces the environment when set; otherwise the child inherits ours.
  std::optional<std::vector<std::string>> env;
};

// Finds a program the way Go's exec.LookPath does. Errors:
// exec: "x": executable file not found in $PATH
// exec: "x": cannot run executable found relative to current directory
Result<std::string> LookPath(const std::string& name);

class Process {
 public:
  // Starts name with args (without argv[0]). The child is killed with
  // SIGKILL as soon as ctx is done. A context that is done already fails
  // the start with its error.
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, const std::string& name,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& opts = {});
  ~Process();  // kills and reaps a child that was never waited for

  pid_t pid() const;
  // Sends a signal to the child (no-op once it has been reaped).
  void signal(int sig);
  // Waits for the child to end, collecting captured output meanwhile.
  // No error for exit status 0; otherwise "exit status N" or "signal: NAME"
  // with an ExitDetail.
  Error wait();
  const std::string& stdoutText() const;
  const std::string& stderrText() const;

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct RunOutput {
  std::string out;
  std::string err;
  Error error;  // start failure or wait failure, as above
};

// Start + wait.
RunOutput RunProcess(const Context& ctx, const std::string& name,
                     const std::vector<std::string>& args, const ProcessOptions& opts = {});

}  // namespace orvane::base
