/*
 * Ties a gRPC client context to a base::Context for one call, copying its remaining time as a
 * deadline and forwarding its end as TryCancel.
 */
#include "internal/plugin/server/async/blocking_call.h"

namespace orvane::plugin::server::async {

CallContext::CallContext(const base::Context& ctx) {
  if (auto left = ctx.remaining()) {
    client_.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
  }
  target_ = std::make_shared<Target>();
  target_->client = &client_;
  cancel_ = ctx.onDone([target = target_] {
    std::lock_guard<std::mutex> lock(target->mu);
    if (target->client != nullptr) target->client->TryCancel();
  });
}

CallContext::~CallContext() {
  cancel_.reset();
  // The lock waits out a callback inside TryCancel; a later one finds null.
  std::lock_guard<std::mutex> lock(target_->mu);
  target_->client = nullptr;
}

}  // namespace orvane::plugin::server::async
