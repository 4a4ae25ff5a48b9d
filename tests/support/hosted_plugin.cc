/*
 * Runs a plugin under the development host as a real child process and learns from outside what a
 * test needs: the port from the host's output file, the plugin's pid from /proc. start polls that
 * file until the address line is complete, then calls onlyChild, and hands out the object only
 * when both succeed. hostPid and stop work on the process that start stored, and output rereads
 * both files on each call.
 */
#include "tests/support/hosted_plugin.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/child_environment.h"
#include "tests/support/temp_dir.h"

namespace orvane::testing {

using base::Context;
using base::Error;
using base::Result;

Result<std::unique_ptr<HostedPlugin>> HostedPlugin::start(const Context& ctx, const HostedPluginOptions& options) {
  auto h = std::unique_ptr<HostedPlugin>(new HostedPlugin());
  h->options_ = options;
  // The shell only sets up the redirections and becomes the host.
  base::ProcessOptions po;
  po.stdoutMode = base::Stream::Null;
  po.stderrMode = base::Stream::Null;
  // The sanitizers' settings pass on: under ThreadSanitizer the host reads
  // its suppressions from them.
  po.env = ownEnvironment(
      {"PATH=/usr/bin:/bin", "ORVANE_PLUGIN_HOST_ROOT_TOKEN=" + options.rootToken});
  // With sh -c the first argument after the script is $0, so a logBase of /tmp/a sends the output
  // to /tmp/a.out and /tmp/a.err, while "$@" is the host program with its arguments. exec keeps
  // the shell's pid, so the signal in stop and the child lookup reach the host itself.
  std::vector<std::string> args = {"-c", R"(exec "$@" >"$0.out" 2>"$0.err")", options.logBase,
                                   options.hostProgram, "--plugin", options.pluginProgram, "--mount", options.mount,
                                   "--listen", "127.0.0.1:0"};
  if (!options.storagePath.empty()) args.insert(args.end(), {"--storage", options.storagePath});
  auto p = base::Process::Start(ctx, "/bin/sh", args, po);
  if (!p.ok()) return Error::Wrap("starting " + options.hostProgram + ": ", p.error());
  h->process_ = std::move(*p);

  auto waitCtx = base::WithTimeout(ctx, std::chrono::seconds(60));
  for (;;) {
    const std::string out = readFile(options.logBase + ".out");
    const std::string prefix = "http://127.0.0.1:";
    // The newline shows that the whole line is written: a read that caught only the 41 of port
    // 41873 would otherwise be taken as port 41.
    if (out.rfind(prefix, 0) == 0 && out.find('\n') != std::string::npos) {
      h->port_ = std::atoi(out.c_str() + prefix.size());
      break;
    }
    if (Error err = base::SleepContext(waitCtx.ctx(), std::chrono::milliseconds(50))) {
      waitCtx.cancel();
      return Error::Wrap("the host for " + options.mount + " printed no address (" +
                             readFile(options.logBase + ".err") + "): ",
                         err);
    }
  }
  waitCtx.cancel();
  auto child = onlyChild(h->process_->pid());
  if (!child.ok()) return Error::Wrap("the plugin of " + options.mount + ": ", child.error());
  h->pluginPid_ = *child;
  return h;
}

pid_t HostedPlugin::hostPid() const { return process_->pid(); }

Error HostedPlugin::stop() {
  process_->signal(SIGTERM);
  if (Error err = process_->wait()) return Error::Wrap("the host for " + options_.mount + ": ", err);
  return Error();
}

std::string HostedPlugin::output() const {
  return readFile(options_.logBase + ".out") + readFile(options_.logBase + ".err");
}

Result<pid_t> onlyChild(pid_t parent) {
  // A child is listed under the thread that forked it.
  std::vector<pid_t> children;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  // A failure to open or advance sets ec and ends the loop, so a process that is gone is reported
  // below as a listing error, not as one with 0 children.
  for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    pid_t pid;
    while (in >> pid) children.push_back(pid);
  }
  if (ec) return Error::New("cannot list " + tasks + ": " + ec.message());
  if (children.size() != 1) {
    return Error::New("process " + std::to_string(parent) + " has " + std::to_string(children.size()) +
                      " children, want 1");
  }
  return children.front();
}

}  // namespace orvane::testing
