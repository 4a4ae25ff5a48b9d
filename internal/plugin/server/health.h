// Health as go-plugin reports it: the process and "plugin" are serving.
#pragma once

#include "health.grpc.pb.h"
#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/async/unary_method.h"

namespace orvane::plugin::server {

class HealthService {
 public:
  grpc::Service* service() { return &service_; }
  // Check, and Watch held open after its one answer.
  void serve(async::EventLoop* loop, async::ServedMethods* methods);

 private:
  grpc::health::v1::Health::AsyncService service_;
};

}  // namespace orvane::plugin::server
