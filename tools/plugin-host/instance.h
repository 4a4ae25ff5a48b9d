// One run of the plugin program: its process, the host's connection to it
// and the brokered server of each mount set up in it. When the process dies
// the host launches a new Instance; calls still holding the old one fail.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "tools/plugin-host/connection.h"
#include "tools/plugin-host/launcher.h"
#include "tools/plugin-host/store.h"

namespace orvane::pluginhost {

// What the host starts, every time the same way.
struct PluginProgram {
  std::string path;  // inside root when root is set
  std::vector<std::string> args;
  std::vector<std::string> env;  // exactly the plugin's environment
  std::string root;              // see PluginProcess::Start
};

class Instance {
 public:
  // Starts the program from forker, reads and checks its handshake and
  // connects with mTLS as host.
  static base::Result<std::unique_ptr<Instance>> Launch(const base::Context& ctx, ForkThread& forker,
                                                        const PluginProgram& program, const TlsIdentity& host);
  ~Instance();

  PluginConnection& connection() { return *conn_; }
  PluginProcess& process() { return *proc_; }
  const Handshake& handshake() const { return handshake_; }

  // Starts the brokered server of mount (storage and system view) and
  // tells the plugin about it as broker id.
  base::Error serve(const std::string& mount, uint32_t brokerId, Store* store, const MountSettings& settings,
                    const TlsIdentity& host);
  void stopServing(const std::string& mount);
  std::string socketOf(const std::string& mount);

  // The wait status once the process has ended, waiting at most `wait`
  // for it; nullopt while it runs.
  std::optional<int> ended(std::chrono::milliseconds wait);
  // Shutdown through the controller, then up to 2 s for the exit, then
  // SIGKILL. Returns the wait status.
  base::Result<int> stop();

 private:
  Instance() = default;

  // Declared so that servers and connection go before the process.
  std::unique_ptr<PluginProcess> proc_;
  std::unique_ptr<PluginConnection> conn_;
  Handshake handshake_;
  std::mutex mu_;  // servers_ and the process's wait state
  std::map<std::string, std::unique_ptr<BrokeredServer>> servers_;
};

// "exit status N" or "killed by signal N", for the host's log.
std::string ExitText(int waitStatus);

}  // namespace orvane::pluginhost
