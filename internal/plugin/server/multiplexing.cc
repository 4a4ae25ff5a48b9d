/*
 * Tells the host that multiplexing is supported: the handler ignores the request, sets the reply's
 * flag to true and is answered directly on the loop.
 */
#include "internal/plugin/server/multiplexing.h"

namespace orvane::plugin::server {

void MultiplexingService::serve(async::EventLoop* loop, async::ServedMethods* methods) {
  methods->push_back(async::ServeUnary(
      loop, nullptr, &service_,
      &pluginutil::multiplexing::PluginMultiplexing::AsyncService::RequestMultiplexingSupport,
      [](const async::CallInfo&, const auto&, auto* r) {
        r->set_supported(true);
        return grpc::Status::OK;
      },
      async::Placement::Loop));
}

}  // namespace orvane::plugin::server
