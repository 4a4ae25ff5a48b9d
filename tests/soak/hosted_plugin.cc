/*
 * Starts the host program with one plugin through a shell, learns its port from the first line the
 * host prints, and takes the host's only child as the plugin. The host's output goes to two files
 * named after logBase, which start polls and output reads back. stop needs a started host: it
 * sends SIGTERM and then waits for the exit.
 */
#include "tests/soak/hosted_plugin.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "tests/soak/process_sample.h"
#include "tests/support/child_environment.h"
#include "tests/support/temp_dir.h"

namespace orvane::soak {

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
  po.env = orvane::testing::ownEnvironment(
      {"PATH=/usr/bin:/bin", "ORVANE_PLUGIN_HOST_ROOT_TOKEN=" + options.rootToken});
  // With sh -c, the first argument after the script becomes $0 and the rest become $@, so logBase
  // names the two files and the host's command line follows unchanged. exec keeps the process id,
  // so signals and the child lookup reach the host and not a shell in between.
  std::vector<std::string> args = {"-c", R"(exec "$@" >"$0.out" 2>"$0.err")", options.logBase,
                                   options.hostProgram, "--plugin", options.pluginProgram, "--mount", options.mount,
                                   "--listen", "127.0.0.1:0"};
  if (!options.storagePath.empty()) args.insert(args.end(), {"--storage", options.storagePath});
  auto p = base::Process::Start(ctx, "/bin/sh", args, po);
  if (!p.ok()) return Error::Wrap("starting " + options.hostProgram + ": ", p.error());
  h->process_ = std::move(*p);

  auto waitCtx = base::WithTimeout(ctx, std::chrono::seconds(60));
  for (;;) {
    const std::string out = testing::readFile(options.logBase + ".out");
    const std::string prefix = "http://127.0.0.1:";
    // The newline shows that the whole address has been written; without it, a port of 8080 could
    // be read as 80. atoi then stops at the first character that is not a digit.
    if (out.rfind(prefix, 0) == 0 && out.find('\n') != std::string::npos) {
      h->port_ = std::atoi(out.c_str() + prefix.size());
      break;
    }
    if (Error err = base::SleepContext(waitCtx.ctx(), std::chrono::milliseconds(50))) {
      waitCtx.cancel();
      return Error::Wrap("the host for " + options.mount + " printed no address (" +
                             testing::readFile(options.logBase + ".err") + "): ",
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
  return testing::readFile(options_.logBase + ".out") + testing::readFile(options_.logBase + ".err");
}

}  // namespace orvane::soak
