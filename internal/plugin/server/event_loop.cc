#include "internal/plugin/server/event_loop.h"

#include "internal/plugin/server/handoff.h"

namespace orvane::plugin::server {

void EventLoop::start() {
  thread_ = std::thread([cq = cq_.get()] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
      TakeBack(tag);
      static_cast<Tag*>(tag)->proceed(ok);
    }
  });
}

void EventLoop::stop() {
  if (stopped_) return;
  stopped_ = true;
  cq_->Shutdown();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    // Never started: drain here, as the queue must be before destruction.
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) static_cast<Tag*>(tag)->proceed(ok);
  }
}

}  // namespace orvane::plugin::server
