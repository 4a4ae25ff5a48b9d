// The development host: runs one plugin binary, mounts backends of it and
// answers an HTTP-shaped API the way OpenBao does for auth mounts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "tools/plugin-host/api.h"
#include "tools/plugin-host/connection.h"
#include "tools/plugin-host/instance.h"
#include "tools/plugin-host/launcher.h"
#include "tools/plugin-host/store.h"

namespace orvane::pluginhost {

struct HostOptions {
  std::string pluginPath;  // inside root when root is set
  std::vector<std::string> pluginArgs;
  // A program that runs the plugin, given its path and arguments (inside
  // root too): qemu-aarch64-static for a plugin of another architecture.
  // Empty: the plugin is executed itself.
  std::string launcher;
  // A directory the plugin runs chrooted in (see PluginProcess::Start);
  // empty: the host's own root.
  std::string root;
  std::vector<std::string> extraEnv;  // NAME=VALUE, as catalog "env" entries
  std::string storagePath;            // empty: memory only
  std::string rootToken;
  std::chrono::milliseconds rollbackInterval{std::chrono::minutes(1)};
  MountSettings settings;
};

class Host {
 public:
  // Starts the plugin, checks its handshake and connects with mTLS.
  static base::Result<std::unique_ptr<Host>> start(const base::Context& ctx, HostOptions options);
  ~Host();

  // Mounts a backend under auth/<name>/ (one process serves every mount).
  base::Error mount(const std::string& name);
  // Unmounts (Cleanup) and forgets the mount's brokered server.
  base::Error unmount(const std::string& name);

  // A plugin process that has died is started again by the first call
  // that finds it gone, with Setup replayed for every mount; that call is
  // then made once more, as OpenBao does.
  ApiResponse handle(const ApiRequest& req);

  // Cleanup of every mount, then the controller's Shutdown; waits up to 2 s
  // for the process to end, then kills it. Returns the process's wait status.
  base::Result<int> stop();

  // For tests and the benchmark: the raw protocol of the plugin process
  // running now (a relaunch replaces it).
  PluginConnection& connection() { return instance()->connection(); }
  PluginProcess& process() { return instance()->process(); }
  // A client context carrying the mount's multiplex id.
  std::unique_ptr<grpc::ClientContext> mountContext(const std::string& name);
  // The host's own identity and the socket of a mount's brokered server.
  const TlsIdentity& identity() const { return identity_; }
  const Handshake& handshake() { return instance()->handshake(); }
  std::string brokeredSocket(const std::string& name);

 private:
  struct MountEntry {
    std::string name;
    std::string multiplexId;
    std::string accessor;
    std::string backendUUID;
    std::vector<std::string> unauthenticated;  // written once, before mounted
    // Set once the first Setup and Initialize succeeded: requests reach the
    // mount from then on.
    std::atomic<bool> mounted{false};
    // Cleared while a new plugin process sets the mount up again; rollback
    // ticks wait for it.
    std::atomic<bool> ready{false};
  };
  struct TokenEntry {
    std::string mount;
    std::string path;
    pb::Auth auth;  // as the plugin answered (host fields filled in)
    std::vector<std::string> policies;
    std::string accessor;
    std::string displayName;
    bool batch = false;
    int64_t numUses = 0;
    int64_t leaseSeconds = 0;
    std::chrono::system_clock::time_point issued;
    std::chrono::system_clock::time_point expires;
  };
  using BackendCall = std::function<grpc::Status(pb::Backend::Stub&, grpc::ClientContext*)>;

  Host() = default;
  std::shared_ptr<Instance> instance();
  std::shared_ptr<MountEntry> findMount(const std::string& name);
  // A client context for a backend call; the multiplex id names the mount
  // (empty: none is sent).
  std::unique_ptr<grpc::ClientContext> contextFor(const std::string& multiplexId);
  // Setup, Type, SpecialPaths and Initialize of m in inst; replay: again in
  // a new process, where the paths are known already.
  base::Error setUp(Instance& inst, MountEntry& m, bool replay);
  // rpc on the current process; when it fails because the process died,
  // once more on a new one.
  grpc::Status call(const MountEntry& mount, const BackendCall& rpc);
  // The process that replaced failed, or null when failed still runs.
  base::Result<std::shared_ptr<Instance>> revive(const std::shared_ptr<Instance>& failed,
                                                 std::chrono::milliseconds wait);
  // Routing (routing.cc).
  // Fails when no request id can be drawn.
  base::Error fillRequest(pb::Request* out, const ApiRequest& req, const MountEntry& mount,
                          bool unauthenticated) const;
  ApiResponse handleMount(const ApiRequest& req, MountEntry& mount, const std::string& rest);
  // The token table (tokens.cc).
  ApiResponse handleTokenPath(const ApiRequest& req, const std::string& rest);
  ApiResponse renew(const ApiRequest& req, const std::string& token,
                    const base::json::Value& body);
  ApiResponse signIn(const ApiRequest& req, MountEntry& mount, const pb::Request& login,
                     const pb::HandleRequestReply& reply);
  base::json::Value authMember(const std::string& token, const TokenEntry& entry) const;
  // Rollback ticks until stopping() (host.cc).
  void rollbackLoop();
  bool stopping();

  HostOptions options_;
  PluginProgram program_;
  std::unique_ptr<ForkThread> forker_;
  TlsIdentity identity_;
  std::unique_ptr<Store> store_;
  std::string pluginName_;

  // Held while a process is launched, a mount set up or taken down.
  std::mutex launchMu_;
  uint32_t nextBrokerId_ = 1;  // under launchMu_

  std::mutex mu_;
  std::shared_ptr<Instance> current_;
  std::map<std::string, std::shared_ptr<MountEntry>> mounts_;
  std::map<std::string, TokenEntry> tokens_;

  std::mutex tickMu_;
  std::condition_variable tickCv_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread rollback_;
};

}  // namespace orvane::pluginhost
