// One plugin program run by the development host program, as a developer
// runs it: its API on a loopback port, the host's standard output and
// error (which the plugin's standard error joins) kept in files.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/result.h"

namespace orvane::testing {

struct HostedPluginOptions {
  std::string hostProgram;
  std::string pluginProgram;
  std::string mount;
  std::string rootToken;
  std::string logBase;      // the host writes logBase.out and logBase.err
  std::string storagePath;  // empty: the host keeps storage in memory
};

class HostedPlugin {
 public:
  // Starts the host and waits (at most 60 s, or until ctx is done) until it
  // prints its API address.
  static base::Result<std::unique_ptr<HostedPlugin>> start(const base::Context& ctx,
                                                           const HostedPluginOptions& options);
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t hostPid() const;
  // The plugin process the host started first.
  pid_t pluginPid() const { return pluginPid_; }
  // SIGTERM, then the host's exit: it unmounts and stops the plugin.
  base::Error stop();
  // Both output files, read now.
  std::string output() const;

 private:
  HostedPlugin() = default;
  HostedPluginOptions options_;
  std::unique_ptr<base::Process> process_;
  int port_ = 0;
  pid_t pluginPid_ = 0;
};

// The one child of parent (the plugin a host runs); an error when there is
// none or more than one.
base::Result<pid_t> onlyChild(pid_t parent);

}  // namespace orvane::testing
