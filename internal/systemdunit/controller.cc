/*
 * Builds systemctl command lines, runs each one under a time limit and turns an unsuccessful end
 * into an error that quotes what the program wrote. The public methods supply only the verb and
 * unit names; run adds the limit and the connection options, then hands over to the configured
 * Runner or to a shared ExecRunner. Errors come back up the same way, and each public method puts
 * its own prefix in front. No call changes the Controller.
 */
#include "internal/systemdunit/controller.h"

#include <utility>

#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace orvane::systemdunit {

using base::Error;

namespace {

constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);
// Far beyond any real run, and small enough that now + limit cannot overflow.
constexpr std::chrono::nanoseconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

}  // namespace

std::string CommandError::Error() const {
  // For Name "systemctl" and Args {"enable", "a.service"} the head is "systemdunit: systemctl
  // enable a.service: ".
  std::string head = "systemdunit: " + Name + " " + base::JoinStrings(Args, " ") + ": ";
  std::string complaint = base::TrimSpace(Stderr);
  return head + (complaint.empty() ? Err.String() : complaint);
}

base::Error CommandError::make(std::string name, std::vector<std::string> args,
                               std::string stderrText, base::Error err) {
  auto detail = std::make_shared<CommandError>();
  detail->Name = std::move(name);
  detail->Args = std::move(args);
  detail->Stderr = std::move(stderrText);
  detail->Err = err;
  // Taken in a statement of its own: the next line moves detail away, and C++ does not fix the
  // order in which arguments are evaluated.
  std::string text = detail->Error();
  return base::Error::WithDetail(std::move(text), std::move(detail), err);
}

RunResult ExecRunner::Run(const base::Context& ctx, const std::string& name,
                          const std::vector<std::string>& args) const {
  base::ProcessOptions opts;
  opts.stdinMode = base::Stream::Null;
  opts.stdoutMode = base::Stream::Capture;
  opts.stderrMode = base::Stream::Capture;
  base::RunOutput o = base::RunProcess(ctx, name, args, opts);
  // Standard error is dropped on success; only a CommandError carries it.
  if (!o.error) return {std::move(o.out), Error()};
  // Only a child that ran carries an exit detail; a failed look-up or
  // start goes back as it is.
  if (o.error.As<base::ExitDetail>() == nullptr) return {std::move(o.out), o.error};
  return {std::move(o.out), CommandError::make(name, args, std::move(o.err), o.error)};
}

RunResult Controller::run(const base::Context& ctx, const std::vector<std::string>& args) const {
  auto timeout = Timeout > std::chrono::nanoseconds::zero() ? Timeout : kDefaultTimeout;
  if (timeout > kLongestTimeout) timeout = kLongestTimeout;
  // limit has to stay in scope until the runner returns, because runCtx is a reference obtained
  // from it.
  auto limit = base::WithTimeout(ctx, timeout);
  const base::Context& runCtx = limit.ctx();

  std::vector<std::string> all;
  // Room for the two optional options, which go before the verb: with User set and Machine "m1",
  // {"daemon-reload"} becomes --user --machine=m1 daemon-reload.
  all.reserve(args.size() + 2);
  if (User) all.emplace_back("--user");
  if (!Machine.empty()) all.push_back("--machine=" + Machine);
  all.insert(all.end(), args.begin(), args.end());

  static const ExecRunner defaultRunner;
  const systemdunit::Runner& runner = Runner ? *Runner : defaultRunner;
  return runner.Run(runCtx, Binary.empty() ? std::string("systemctl") : Binary, all);
}

Error Controller::DaemonReload(const base::Context& ctx) const {
  if (Error e = run(ctx, {"daemon-reload"}).err) {
    return Error::Wrap("systemdunit: daemon-reload: ", e);
  }
  return Error();
}

Error Controller::Enable(const base::Context& ctx, const std::vector<std::string>& units) const {
  // Succeeds without starting a process, so a missing systemctl goes unnoticed here.
  if (units.empty()) return Error();
  std::vector<std::string> args{"enable"};
  args.insert(args.end(), units.begin(), units.end());
  if (Error e = run(ctx, args).err) {
    return Error::Wrap("systemdunit: enabling " + base::JoinStrings(units, " ") + ": ", e);
  }
  return Error();
}

Error Controller::StartNoBlock(const base::Context& ctx,
                               const std::vector<std::string>& units) const {
  if (units.empty()) return Error();
  // With --no-block systemctl returns once the job is queued, so success here does not mean that
  // the units have started.
  std::vector<std::string> args{"start", "--no-block"};
  args.insert(args.end(), units.begin(), units.end());
  if (Error e = run(ctx, args).err) {
    return Error::Wrap("systemdunit: starting " + base::JoinStrings(units, " ") + ": ", e);
  }
  return Error();
}

}  // namespace orvane::systemdunit
