// The backend service: one backend per mount, selected by the multiplex id
// the host sends with each call. Calls that wait on nothing but storage run
// on fibers on the loop, those that may block on the worker pool; there,
// unauthenticated requests hold only a bounded share of the workers.
#pragma once

#include <grpcpp/channel.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend.grpc.pb.h"
#include "goplugin.grpc.pb.h"
#include "internal/plugin/backend.h"
#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/async/unary_method.h"
#include "internal/plugin/server/async/worker_pool.h"
#include "internal/plugin/server/broker.h"
#include "internal/plugin/server/grpc_storage.h"
#include "internal/plugin/server/identity.h"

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

class BackendService {
 public:
  BackendService(Factory factory, BrokerService* broker, BrokerDial dial)
      : factory_(std::move(factory)), broker_(broker), dial_(std::move(dial)) {}

  pb::Backend::AsyncService* service() { return &service_; }
  void serve(async::EventLoop* loop, async::WorkerPool* pool, async::ServedMethods* methods);

  // Drops every mount (process shutdown).
  void clear();

 private:
  // What place() found for a call, carried with the call to its handler.
  struct Placed {
    std::shared_ptr<Mount> mount;
    Backend::Routed routed;
  };
  grpc::Status setup(const async::CallInfo& call, const pb::SetupArgs& args, pb::SetupReply* reply);
  // No status when the handler must run again where it may block; placed
  // is what the call's placement found, and what the run there is to use.
  std::optional<grpc::Status> handleRequest(const async::CallInfo& call, const pb::HandleRequestArgs& args,
                                            pb::HandleRequestReply* reply, std::optional<Placed>& placed);
  grpc::Status handleExistenceCheck(const async::CallInfo& call, const pb::HandleExistenceCheckArgs& args,
                                    pb::HandleExistenceCheckReply* reply);
  grpc::Status specialPaths(const async::CallInfo& call, pb::SpecialPathsReply* reply);
  grpc::Status initialize(const async::CallInfo& call, pb::InitializeReply* reply);
  grpc::Status cleanup(const async::CallInfo& call);
  grpc::Status invalidateKey(const async::CallInfo& call, const pb::InvalidateKeyArgs& args);

  base::Result<std::shared_ptr<Mount>> lookup(const grpc::ServerContext& ctx);
  // The mount a request is addressed to and the request, with that mount's
  // storage attached; or the answer when there is none: a failed call for
  // an unknown mount, the conversion error in the reply for a request that
  // does not convert.
  struct Addressed {
    std::optional<grpc::Status> answer;
    std::shared_ptr<Mount> mount;
    Request req;
  };
  template <class Reply>
  Addressed address(const async::CallInfo& call, const pb::Request& in, Reply* reply);
  // Loop when the request waits on nothing, Fiber when on nothing but
  // storage, else Pool; an unauthenticated one on the pool in the lane of
  // its mount, route and operation. What it found goes into placed.
  async::Where place(const grpc::ServerContext& ctx, const pb::Request& req, std::optional<Placed>& placed);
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

}  // namespace orvane::plugin::server
