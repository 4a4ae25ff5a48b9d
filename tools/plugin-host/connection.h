// The host's gRPC side of one plugin process: the mTLS connection to the
// plugin, the broker stream, and the per-mount servers that give a mount its
// storage and system view.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend.grpc.pb.h"
#include "goplugin.grpc.pb.h"
#include "health.grpc.pb.h"
#include "internal/base/result.h"
#include "internal/plugin/server/identity.h"
#include "logical.grpc.pb.h"
#include "multiplexing.grpc.pb.h"
#include "tools/plugin-host/launcher.h"
#include "tools/plugin-host/store.h"

namespace orvane::pluginhost {

using plugin::server::TlsIdentity;

class PluginConnection {
 public:
  // Dials the handshake's address, trusting only the plugin's certificate
  // and presenting `host`. The dial is lazy; the first call connects.
  static base::Result<std::unique_ptr<PluginConnection>> Connect(const Handshake& hs,
                                                                 const TlsIdentity& host);
  ~PluginConnection();

  // Opens the broker and stdio streams, kept until close().
  void openStreams();
  // Tells the plugin where mount `id`'s brokered server listens.
  base::Error announce(uint32_t id, const std::string& socketPath);
  void close();

  pb::Backend::Stub& backend() { return *backend_; }
  ::plugin::GRPCController::Stub& controller() { return *controller_; }
  pluginutil::multiplexing::PluginMultiplexing::Stub& multiplexing() { return *multiplexing_; }
  grpc::health::v1::Health::Stub& health() { return *health_; }
  logical::PluginVersion::Stub& version() { return *version_; }
  const std::string& pluginCertPem() const { return pluginCertPem_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string pluginCertPem_;
  std::unique_ptr<pb::Backend::Stub> backend_;
  std::unique_ptr<::plugin::GRPCController::Stub> controller_;
  std::unique_ptr<pluginutil::multiplexing::PluginMultiplexing::Stub> multiplexing_;
  std::unique_ptr<grpc::health::v1::Health::Stub> health_;
  std::unique_ptr<logical::PluginVersion::Stub> version_;
  std::unique_ptr<::plugin::GRPCBroker::Stub> brokerStub_;
  std::unique_ptr<::plugin::GRPCStdio::Stub> stdioStub_;

  std::mutex brokerMu_;
  grpc::ClientContext brokerCtx_;
  grpc::ClientContext stdioCtx_;
  std::unique_ptr<grpc::ClientReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>> broker_;
  std::thread brokerReader_;
  std::thread stdioReader_;
  bool opened_ = false;
  bool closed_ = false;
};

// What a mount's system view reports.
struct MountSettings {
  int64_t defaultLeaseTTLNanos = 768LL * 3600 * 1000000000;
  int64_t maxLeaseTTLNanos = 768LL * 3600 * 1000000000;
};

// The per-mount server the plugin dials through the broker: storage and
// system view over mTLS on a fresh unix socket.
class BrokeredServer {
 public:
  static base::Result<std::unique_ptr<BrokeredServer>> Start(Store* store, std::string mount,
                                                             MountSettings settings,
                                                             const TlsIdentity& host,
                                                             const std::string& pluginCertPem);
  ~BrokeredServer();
  const std::string& socketPath() const { return path_; }
  void stop();

 private:
  struct Services;
  std::string path_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
};

// The directory of the host's sockets: $TMPDIR, or /tmp.
std::string SocketDir();
// A fresh "plugin<digits>" socket path in SocketDir().
std::string FreshSocketPath();

}  // namespace orvane::pluginhost
