// The gRPC services a plugin process serves: the backend (one per mount,
// selected by the multiplex id), the controller, multiplexing support, the
// version and the standard-stream relay.
#pragma once

#include <grpcpp/channel.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend.grpc.pb.h"
#include "goplugin.grpc.pb.h"
#include "internal/plugin/backend.h"
#include "internal/plugin/server/broker.h"
#include "internal/plugin/server/grpc_storage.h"
#include "internal/plugin/server/identity.h"
#include "internal/plugin/server/worker_pool.h"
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

class BackendService final : public pb::Backend::CallbackService {
 public:
  BackendService(Factory factory, BrokerService* broker, BrokerDial dial, WorkerPool* pool)
      : factory_(std::move(factory)), broker_(broker), dial_(std::move(dial)), pool_(pool) {}

  grpc::ServerUnaryReactor* Setup(grpc::CallbackServerContext* ctx, const pb::SetupArgs* args,
                                  pb::SetupReply* reply) override;
  grpc::ServerUnaryReactor* HandleRequest(grpc::CallbackServerContext* ctx,
                                          const pb::HandleRequestArgs* args,
                                          pb::HandleRequestReply* reply) override;
  grpc::ServerUnaryReactor* HandleExistenceCheck(grpc::CallbackServerContext* ctx,
                                                 const pb::HandleExistenceCheckArgs* args,
                                                 pb::HandleExistenceCheckReply* reply) override;
  grpc::ServerUnaryReactor* SpecialPaths(grpc::CallbackServerContext* ctx, const pb::Empty* args,
                                         pb::SpecialPathsReply* reply) override;
  grpc::ServerUnaryReactor* Type(grpc::CallbackServerContext* ctx, const pb::Empty* args,
                                 pb::TypeReply* reply) override;
  grpc::ServerUnaryReactor* Initialize(grpc::CallbackServerContext* ctx,
                                       const pb::InitializeArgs* args,
                                       pb::InitializeReply* reply) override;
  grpc::ServerUnaryReactor* Cleanup(grpc::CallbackServerContext* ctx, const pb::Empty* args,
                                    pb::Empty* reply) override;
  grpc::ServerUnaryReactor* InvalidateKey(grpc::CallbackServerContext* ctx,
                                          const pb::InvalidateKeyArgs* args,
                                          pb::Empty* reply) override;

  // Drops every mount (process shutdown).
  void clear();

 private:
  base::Result<std::shared_ptr<Mount>> lookup(const grpc::CallbackServerContext* ctx);
  std::shared_ptr<grpc::Channel> dialBroker(const ::plugin::ConnInfo& info) const;
  template <class Fn>
  grpc::ServerUnaryReactor* deferred(grpc::CallbackServerContext* ctx, Fn fn);

  Factory factory_;
  BrokerService* broker_;
  BrokerDial dial_;
  WorkerPool* pool_;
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

class ControllerService final : public ::plugin::GRPCController::CallbackService {
 public:
  explicit ControllerService(ShutdownSignal* signal) : signal_(signal) {}
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* ctx, const ::plugin::Empty* args,
                                     ::plugin::Empty* reply) override;

 private:
  ShutdownSignal* signal_;
};

class MultiplexingService final
    : public pluginutil::multiplexing::PluginMultiplexing::CallbackService {
 public:
  grpc::ServerUnaryReactor* MultiplexingSupport(
      grpc::CallbackServerContext* ctx,
      const pluginutil::multiplexing::MultiplexingSupportRequest* args,
      pluginutil::multiplexing::MultiplexingSupportResponse* reply) override;
};

class VersionService final : public logical::PluginVersion::CallbackService {
 public:
  grpc::ServerUnaryReactor* Version(grpc::CallbackServerContext* ctx, const logical::Empty* args,
                                    logical::VersionReply* reply) override;
};

// Accepts the host's stdio stream and keeps it open without sending.
class StdioService final : public ::plugin::GRPCStdio::CallbackService {
 public:
  grpc::ServerWriteReactor<::plugin::StdioData>* StreamStdio(
      grpc::CallbackServerContext* ctx, const google::protobuf::Empty* args) override;
};

}  // namespace orvane::plugin::server
