// Control of the service manager through its control program, systemctl:
// reload unit files, enable units, start them without waiting.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvane::systemdunit {

struct RunResult {
  std::string out;  // the program's standard output, also on failure
  base::Error err;
};

// Anything that can run a program bound to a context: the context's end
// kills the program.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunResult Run(const base::Context& ctx, const std::string& name,
                        const std::vector<std::string>& args) const = 0;
};

// Runs the program for real: found through PATH when the name has no "/",
// the agent's environment, empty standard input, standard output as the
// result. An unsuccessful end (exit status, signal, killed at the time
// limit) is a CommandError; a failure to find or start the program is
// returned unchanged.
class ExecRunner final : public Runner {
 public:
  RunResult Run(const base::Context& ctx, const std::string& name,
                const std::vector<std::string>& args) const override;
};

// Carried (Error::As<CommandError>()) by the error of a program that ran
// and ended unsuccessfully. The error's cause is Err.
struct CommandError final : base::ErrorDetail {
  std::string Name;               // as passed to Run
  std::vector<std::string> Args;  // a copy of the arguments
  std::string Stderr;             // all the program wrote to standard error
  base::Error Err;                // "exit status 1", "signal: killed"

  // "systemdunit: NAME ARGS: STDERR" with the trimmed standard error, or
  // "systemdunit: NAME ARGS: ERR" when that is blank.
  std::string Error() const;
  base::Error Unwrap() const { return Err; }

  // The error value that carries this detail.
  static base::Error make(std::string name, std::vector<std::string> args, std::string stderrText,
                          base::Error err);
};

// A plain value; the zero value talks to the local system manager through
// "systemctl", 30 seconds per run. Safe to use from several threads.
struct Controller {
  std::shared_ptr<const systemdunit::Runner> Runner;  // null: ExecRunner
  bool User = false;                                  // "--user"
  std::string Machine;                                // "--machine=" + Machine
  std::chrono::nanoseconds Timeout{0};                // not positive: 30 s
  std::string Binary;                                 // empty: "systemctl"

  base::Error DaemonReload(const base::Context& ctx) const;
  // An empty list runs nothing; all names go in one call.
  base::Error Enable(const base::Context& ctx, const std::vector<std::string>& units) const;
  base::Error StartNoBlock(const base::Context& ctx, const std::vector<std::string>& units) const;

 private:
  RunResult run(const base::Context& ctx, const std::vector<std::string>& args) const;
};

}  // namespace orvane::systemdunit
