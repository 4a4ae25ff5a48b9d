// The plugin version service: answers with this build's version, which
// OpenBao checks against the version a plugin is registered with.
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
