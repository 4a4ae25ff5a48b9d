// go-plugin's standard-stream relay: accepted and kept open without sending.
#pragma once

#include "goplugin.grpc.pb.h"
#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/async/unary_method.h"

namespace orvane::plugin::server {

class StdioRelayService {
 public:
  grpc::Service* service() { return &service_; }
  void serve(async::EventLoop* loop, async::ServedMethods* methods);

 private:
  ::plugin::GRPCStdio::AsyncService service_;
};

}  // namespace orvane::plugin::server
