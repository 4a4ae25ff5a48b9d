// The plugin version service: answered, with no self-reported version.
#pragma once

#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/async/unary_method.h"
#include "logical.grpc.pb.h"

namespace orvane::plugin::server {

class PluginVersionService {
 public:
  grpc::Service* service() { return &service_; }
  void serve(async::EventLoop* loop, async::ServedMethods* methods);

 private:
  logical::PluginVersion::AsyncService service_;
};

}  // namespace orvane::plugin::server
