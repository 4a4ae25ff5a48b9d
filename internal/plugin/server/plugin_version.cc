/*
 * Registers one unary method that replies with the compiled-in kVersion; the handler reads no
 * request data or shared state, so it runs directly on the loop and is given no worker pool.
 */
#include "internal/plugin/server/plugin_version.h"

#include "orvane/version.h"

namespace orvane::plugin::server {

void PluginVersionService::serve(async::EventLoop* loop, async::ServedMethods* methods) {
  methods->push_back(async::ServeUnary(loop, nullptr, &service_,
                                       &logical::PluginVersion::AsyncService::RequestVersion,
                                       [](const async::CallInfo&, const auto&, auto* reply) {
                                         reply->set_plugin_version(kVersion);
                                         return grpc::Status::OK;
                                       },
                                       async::Placement::Loop));
}

}  // namespace orvane::plugin::server
