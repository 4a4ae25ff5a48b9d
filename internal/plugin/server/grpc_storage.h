// Storage and system view of one mount, reached over the broker channel to
// the host.
#pragma once

#include <grpcpp/channel.h>

#include <memory>

#include "backend.grpc.pb.h"
#include "internal/plugin/storage.h"

namespace orvane::plugin::server {

class GrpcStorage final : public Storage {
 public:
  explicit GrpcStorage(std::shared_ptr<grpc::Channel> channel)
      : stub_(pb::Storage::NewStub(channel)) {}
  base::Result<std::optional<std::string>> get(const base::Context& ctx,
                                               const std::string& key) override;
  base::Error put(const base::Context& ctx, const std::string& key,
                  std::string_view value) override;
  base::Error remove(const base::Context& ctx, const std::string& key) override;
  base::Result<std::vector<std::string>> list(const base::Context& ctx,
                                              const std::string& prefix) override;

 private:
  std::unique_ptr<pb::Storage::Stub> stub_;
};

class GrpcSystemView final : public SystemView {
 public:
  explicit GrpcSystemView(std::shared_ptr<grpc::Channel> channel)
      : stub_(pb::SystemView::NewStub(channel)) {}
  base::Result<Nanos> defaultLeaseTTL(const base::Context& ctx) override;
  base::Result<Nanos> maxLeaseTTL(const base::Context& ctx) override;
  base::Result<bool> localMount(const base::Context& ctx) override;

 private:
  std::unique_ptr<pb::SystemView::Stub> stub_;
};

// A client context that follows ctx: its deadline, and cancellation.
class CallContext {
 public:
  explicit CallContext(const base::Context& ctx);
  grpc::ClientContext* get() { return &client_; }

 private:
  grpc::ClientContext client_;
  base::Context::Registration cancel_;
};

// A storage-call failure as an error value.
base::Error StatusError(const grpc::Status& status);

}  // namespace orvane::plugin::server
