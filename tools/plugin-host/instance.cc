/*
 * Carries one plugin process from start to exit. Launch starts it through the fork thread, reads
 * one line of its output as the handshake and connects with what that line says. serve and
 * stopServing then add and remove brokered servers, kept by mount name. stop asks for an orderly
 * shutdown and falls back to a kill; the destructor tears down servers and connection and removes
 * the plugin's socket file. mu_ guards the server map and is also held while waiting on the
 * process.
 */
#include "tools/plugin-host/instance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace orvane::pluginhost {

using base::Error;
using base::Result;

Result<std::unique_ptr<Instance>> Instance::Launch(const base::Context& ctx, ForkThread& forker,
                                                   const PluginProgram& program, const TlsIdentity& host) {
  std::unique_ptr<Instance> inst(new Instance());
  Result<std::unique_ptr<PluginProcess>> proc = Error::New("the plugin was not started");
  forker.run([&] { proc = PluginProcess::Start(program.path, program.args, program.env, program.root, SocketDir()); });
  // From here on an early return destroys inst, and with it any process already started, which
  // ~PluginProcess kills and reaps.
  if (!proc.ok()) return proc.error();
  inst->proc_ = std::move(*proc);
  auto startLimit = base::WithTimeout(ctx, std::chrono::seconds(60));
  auto line = inst->proc_->readLine(startLimit.ctx());
  if (!line.ok()) return line.error();
  // From here nothing else reads the pipe; without a reader a talkative plugin would block once it
  // is full.
  inst->proc_->drain();
  auto hs = ParseHandshake(*line);
  if (!hs.ok()) return hs.error();
  inst->handshake_ = *hs;
  auto conn = PluginConnection::Connect(*hs, host);
  if (!conn.ok()) return conn.error();
  inst->conn_ = std::move(*conn);
  inst->conn_->openStreams();
  return inst;
}

Instance::~Instance() {
  std::map<std::string, std::unique_ptr<BrokeredServer>> servers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    servers.swap(servers_);
  }
  // Servers are destroyed after mu_ is released, so their teardown does not hold up other users of
  // the lock. conn_ is still null when Launch failed early.
  servers.clear();
  if (conn_) conn_->close();
  // A plugin that was killed could not remove its socket. Only a socket in
  // the host's own directory is removed, whatever the handshake named.
  const std::string& path = handshake_.address;
  struct stat st {};
  if (handshake_.network == "unix" && path.starts_with(SocketDir() + "/") && ::lstat(path.c_str(), &st) == 0 &&
      S_ISSOCK(st.st_mode)) {
    ::unlink(path.c_str());
  }
}

Error Instance::serve(const std::string& mount, uint32_t brokerId, Store* store, const MountSettings& settings,
                      const TlsIdentity& host) {
  auto server = BrokeredServer::Start(store, mount, settings, host, conn_->pluginCertPem());
  if (!server.ok()) return server.error();
  const std::string socket = (*server)->socketPath();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the announcement, so the server is already running when the plugin learns of
    // the broker id.
    servers_[mount] = std::move(*server);
  }
  return conn_->announce(brokerId, socket);
}

void Instance::stopServing(const std::string& mount) {
  std::unique_ptr<BrokeredServer> server;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = servers_.find(mount);
    if (it == servers_.end()) return;
    server = std::move(it->second);
    servers_.erase(it);
  }
  server->stop();
}

std::string Instance::socketOf(const std::string& mount) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = servers_.find(mount);
  return it == servers_.end() ? "" : it->second->socketPath();
}

std::optional<int> Instance::ended(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(mu_);
  auto status = proc_->waitExit(wait);
  // A timeout and a failed wait both come back as nullopt.
  if (!status.ok()) return std::nullopt;
  return *status;
}

Result<int> Instance::stop() {
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    ::plugin::Empty req, resp;
    (void)conn_->controller().Shutdown(&ctx, req, &resp);
  }
  // The Shutdown result is ignored because the exit itself is what counts: waitExit below decides
  // whether a kill is needed.
  conn_->close();
  std::lock_guard<std::mutex> lock(mu_);
  auto status = proc_->waitExit(std::chrono::seconds(2));
  if (!status.ok()) {
    std::fprintf(stderr, "[WARN] plugin failed to exit gracefully\n");
    proc_->kill();
    return proc_->waitExit(std::chrono::seconds(5));
  }
  return status;
}

std::string ExitText(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return "killed by signal " + std::to_string(WTERMSIG(waitStatus));
  return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
}

}  // namespace orvane::pluginhost
