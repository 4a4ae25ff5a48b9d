// Storage of one mount, reached over the broker channel to the host. Calls
// are made from handlers (fibers on the loop, or worker threads) and
// complete on the event loop's queue.
#pragma once

#include <grpcpp/channel.h>

#include <memory>

#include "backend.grpc.pb.h"
#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/storage.h"

namespace orvane::plugin::server {

class GrpcStorage final : public Storage {
 public:
  GrpcStorage(std::shared_ptr<grpc::Channel> channel, async::EventLoop* loop)
      : stub_(pb::Storage::NewStub(channel)), loop_(loop) {}
  base::Result<std::optional<std::string>> get(const base::Context& ctx,
                                               const std::string& key) override;
  base::Error put(const base::Context& ctx, const std::string& key,
                  std::string_view value) override;
  base::Error remove(const base::Context& ctx, const std::string& key) override;
  base::Result<std::vector<std::string>> list(const base::Context& ctx,
                                              const std::string& prefix) override;

 private:
  std::unique_ptr<pb::Storage::Stub> stub_;
  async::EventLoop* loop_;
};

// A failed call to the host (storage or system view) as an error value.
base::Error StatusError(const grpc::Status& status);

}  // namespace orvane::plugin::server
