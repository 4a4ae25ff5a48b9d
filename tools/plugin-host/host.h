// The development host: runs one plugin binary, mounts backends of it and
// answers an HTTP-shaped API the way OpenBao does for auth mounts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "tools/plugin-host/connection.h"
#include "tools/plugin-host/launcher.h"
#include "tools/plugin-host/store.h"

namespace orvane::pluginhost {

using Json = nlohmann::json;

struct HostOptions {
  std::string pluginPath;  // inside root when root is set
  std::vector<std::string> pluginArgs;
  // A directory the plugin runs chrooted in (see PluginProcess::Start);
  // empty: the host's own root.
  std::string root;
  std::vector<std::string> extraEnv;  // NAME=VALUE, as catalog "env" entries
  std::string storagePath;            // empty: memory only
  std::string rootToken;
  std::chrono::milliseconds rollbackInterval{std::chrono::minutes(1)};
  MountSettings settings;
};

struct ApiRequest {
  std::string method;  // GET PUT POST DELETE LIST
  std::string path;    // below /v1/, without leading slash
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  std::string token;
  std::string remoteAddr = "127.0.0.1";
  int remotePort = 0;
};

struct ApiResponse {
  int status = 200;
  Json body;  // not sent for 204
  std::vector<std::pair<std::string, std::string>> headers;
};

class Host {
 public:
  // Starts the plugin, checks its handshake and connects with mTLS.
  static base::Result<std::unique_ptr<Host>> Start(const base::Context& ctx, HostOptions options);
  ~Host();

  // Mounts a backend under auth/<name>/ (one process serves every mount).
  base::Error mount(const std::string& name);
  // Unmounts (Cleanup) and forgets the mount's brokered server.
  base::Error unmount(const std::string& name);

  ApiResponse handle(const ApiRequest& req);

  // Cleanup of every mount, then the controller's Shutdown; waits up to 2 s
  // for the process to end, then kills it. Returns the process's wait status.
  base::Result<int> stop();

  // For tests and the benchmark: the raw protocol.
  PluginConnection& connection() { return *conn_; }
  PluginProcess& process() { return *proc_; }
  // A client context carrying the mount's multiplex id.
  std::unique_ptr<grpc::ClientContext> mountContext(const std::string& name);
  // The host's own identity and the socket of a mount's brokered server.
  const TlsIdentity& identity() const { return identity_; }
  const Handshake& handshake() const { return handshake_; }
  std::string brokeredSocket(const std::string& name);

 private:
  struct MountEntry {
    std::string name;
    std::string multiplexId;
    std::string accessor;
    std::vector<std::string> unauthenticated;
    std::unique_ptr<BrokeredServer> server;
    // Set once Setup and Initialize succeeded; rollback ticks wait for it.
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

  Host() = default;
  std::shared_ptr<MountEntry> findMount(const std::string& name);
  ApiResponse handleMount(const ApiRequest& req, MountEntry& mount, const std::string& rest);
  ApiResponse handleTokenPath(const ApiRequest& req, const std::string& rest);
  ApiResponse renew(const ApiRequest& req, const std::string& token, const Json& body);
  ApiResponse signIn(const ApiRequest& req, MountEntry& mount, const pb::Request& login,
                     const pb::HandleRequestReply& reply);
  void fillRequest(pb::Request* out, const ApiRequest& req, const MountEntry& mount,
                   bool unauthenticated) const;
  Json authMember(const std::string& token, const TokenEntry& entry) const;
  void rollbackLoop();

  HostOptions options_;
  TlsIdentity identity_;
  Handshake handshake_;
  std::unique_ptr<PluginProcess> proc_;
  std::unique_ptr<PluginConnection> conn_;
  std::unique_ptr<Store> store_;
  std::string pluginName_;
  uint32_t nextBrokerId_ = 1;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MountEntry>> mounts_;
  std::map<std::string, TokenEntry> tokens_;

  std::mutex tickMu_;
  std::condition_variable tickCv_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread rollback_;
};

// Maps one HandleRequest reply to the HTTP answer OpenBao would give.
ApiResponse MapReply(const std::string& operation, const pb::HandleRequestReply& reply,
                     bool authenticatedPath, const std::string& requestId);
// Whether path matches one of a mount's unauthenticated patterns (exact,
// trailing "*" prefix, "+" one segment).
bool MatchesSpecialPath(const std::vector<std::string>& patterns, const std::string& path);

}  // namespace orvane::pluginhost
