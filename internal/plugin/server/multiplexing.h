// Multiplexing support: one process serves every mount.
#pragma once

#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/async/unary_method.h"
#include "multiplexing.grpc.pb.h"

namespace orvane::plugin::server {

// Keeps no state besides the gRPC service object, which must be registered before the server is
// built and must outlive that server; serve comes after the build.
class MultiplexingService {
 public:
  grpc::Service* service() { return &service_; }
  void serve(async::EventLoop* loop, async::ServedMethods* methods);

 private:
  pluginutil::multiplexing::PluginMultiplexing::AsyncService service_;
};

}  // namespace orvane::plugin::server
