// The system view of one mount (lease TTLs, local mount), reached over the
// broker channel to the host like its storage (grpc_storage.h).
#pragma once

#include <grpcpp/channel.h>

#include <memory>

#include "backend.grpc.pb.h"
#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/storage.h"

namespace orvane::plugin::server {

class GrpcSystemView final : public SystemView {
 public:
  GrpcSystemView(std::shared_ptr<grpc::Channel> channel, async::EventLoop* loop)
      : stub_(pb::SystemView::NewStub(channel)), loop_(loop) {}
  base::Result<Nanos> defaultLeaseTTL(const base::Context& ctx) override;
  base::Result<Nanos> maxLeaseTTL(const base::Context& ctx) override;
  base::Result<bool> localMount(const base::Context& ctx) override;

 private:
  std::unique_ptr<pb::SystemView::Stub> stub_;
  async::EventLoop* loop_;
};

}  // namespace orvane::plugin::server
