/*
 * Registers the standard-stream call with the event loop as a held stream, using a callback that
 * returns no message whatever the request.
 */
#include "internal/plugin/server/stdio_relay.h"

#include <optional>

#include "internal/plugin/server/async/held_stream.h"

namespace orvane::plugin::server {

void StdioRelayService::serve(async::EventLoop* loop, async::ServedMethods* methods) {
  methods->push_back(async::ServeHeldStream(
      loop, &service_, &::plugin::GRPCStdio::AsyncService::RequestStreamStdio,
      [](const google::protobuf::Empty&) { return std::optional<::plugin::StdioData>(); }));
}

}  // namespace orvane::plugin::server
