// The gRPC services a plugin process serves: the backend (one per mount,
// selected by the multiplex id), the controller, multiplexing support, the
// version, health and the standard-stream relay. All are served on the
// event loop; backend calls that wait on nothing but storage run on fibers
// there, and those that may block on the worker pool.
#pragma once

#include <grpcpp/channel.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend.grpc.pb.h"
#include "goplugin.grpc.pb.h"
#include "health.grpc.pb.h"
#include "internal/plugin/backend.h"
#include "internal/plugin/server/broker.h"
#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/grpc_storage.h"
#include "internal/plugin/server/identity.h"
#include "internal/plugin/server/async/unary_method.h"
#include "internal/plugin/server/async/worker_pool.h"
#include "logical.grpc.pb.h"
#include "multiplexing.grpc.pb.h"

namespace orvane::plugin::server {

// How the plugin reaches the host's brokered servers.
struct BrokerDial {
  TlsIdentity own;          // presented as client certificate
  std::string hostCertPem;  // the only trusted server certificate; empty: no TLS
};

// One mount: its backend and its channel to the host's storage.
struct Mount {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<GrpcStorage> storage;
};

// The methods being served, kept until the loop has stopped.
using ServedMethods = std::vector<std::unique_ptr<async::Served>>;

class BackendService {
 public:
  BackendService(Factory factory, BrokerService* broker, BrokerDial dial)
      : factory_(std::move(factory)), broker_(broker), dial_(std::move(dial)) {}

  pb::Backend::AsyncService* service() { return &service_; }
  void serve(async::EventLoop* loop, async::WorkerPool* pool, ServedMethods* methods);

  // Drops every mount (process shutdown).
  void clear();

 private:
  grpc::Status setup(const async::CallInfo& call, const pb::SetupArgs& args, pb::SetupReply* reply);
  // No status when the handler must run again where it may block.
  std::optional<grpc::Status> handleRequest(const async::CallInfo& call, const pb::HandleRequestArgs& args,
                                            pb::HandleRequestReply* reply);
  grpc::Status handleExistenceCheck(const async::CallInfo& call, const pb::HandleExistenceCheckArgs& args,
                                    pb::HandleExistenceCheckReply* reply);
  grpc::Status specialPaths(const async::CallInfo& call, pb::SpecialPathsReply* reply);
  grpc::Status initialize(const async::CallInfo& call, pb::InitializeReply* reply);
  grpc::Status cleanup(const async::CallInfo& call);
  grpc::Status invalidateKey(const async::CallInfo& call, const pb::InvalidateKeyArgs& args);

  base::Result<std::shared_ptr<Mount>> lookup(const grpc::ServerContext& ctx);
  // Loop when the request waits on nothing, Fiber when on nothing but
  // storage, else Pool.
  async::Placement place(const grpc::ServerContext& ctx, const pb::Request& req);
  // Loop when the path has no existence check, else Pool.
  async::Placement placeCheck(const grpc::ServerContext& ctx, const pb::Request& req);
  std::shared_ptr<grpc::Channel> dialBroker(const ::plugin::ConnInfo& info) const;

  pb::Backend::AsyncService service_;
  Factory factory_;
  BrokerService* broker_;
  BrokerDial dial_;
  async::EventLoop* loop_ = nullptr;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Mount>> mounts_;
};

// Set once the host asks the process to end.
class ShutdownSignal {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The process-wide services: controller, multiplexing support, version,
// health and the standard-stream relay. None of their calls blocks.
class ProcessServices {
 public:
  explicit ProcessServices(ShutdownSignal* shutdown) : shutdown_(shutdown) {}
  std::vector<grpc::Service*> services();
  void serve(async::EventLoop* loop, ServedMethods* methods);

 private:
  ShutdownSignal* shutdown_;
  ::plugin::GRPCController::AsyncService controller_;
  pluginutil::multiplexing::PluginMultiplexing::AsyncService multiplexing_;
  logical::PluginVersion::AsyncService version_;
  grpc::health::v1::Health::AsyncService health_;
  ::plugin::GRPCStdio::AsyncService stdio_;
};

}  // namespace orvane::plugin::server
