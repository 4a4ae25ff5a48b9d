/*
 * Lets the host end the process: the handler raises the shared ShutdownSignal, which releases the
 * thread blocked in its wait(), and answers OK without waiting for the server to stop.
 */
#include "internal/plugin/server/controller.h"

namespace orvane::plugin::server {

void ControllerService::serve(async::EventLoop* loop, async::ServedMethods* methods) {
  methods->push_back(async::ServeUnary(loop, nullptr, &service_,
                                       &::plugin::GRPCController::AsyncService::RequestShutdown,
                                       [this](const async::CallInfo&, const auto&, auto*) {
                                         shutdown_->raise();
                                         return grpc::Status::OK;
                                       },
                                       async::Placement::Loop));
}

}  // namespace orvane::plugin::server
