/*
 * Runs the thread that takes tags off the completion queue and calls proceed on each, until the
 * queue is shut down and empty. Stopping sends a tag through that same queue, so the shutdown
 * happens between two events.
 */
#include "internal/plugin/server/async/event_loop.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include "internal/plugin/server/async/handoff.h"

namespace orvane::plugin::server::async {

class EventLoop::ShutdownTag final : public Tag {
 public:
  explicit ShutdownTag(EventLoop* loop) : loop_(loop) {}
  void proceed(bool) override {
    // Set before Shutdown, so code on the loop that checks closing() starts nothing on a closed
    // queue.
    loop_->closing_.store(true, std::memory_order_release);
    loop_->cq_->Shutdown();
  }

 private:
  EventLoop* loop_;
};

void EventLoop::start() {
  thread_ = std::thread([cq = cq_.get()] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
      takeBack(tag);
      static_cast<Tag*>(tag)->proceed(ok);
    }
  });
}

void EventLoop::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    ShutdownTag shutdown(this);
    handOff(shutdown.tag());
    grpc::Alarm now;
    // An alarm already due delivers the tag at once; the join keeps the stack-held tag alive until
    // then.
    now.Set(cq_.get(), gpr_now(GPR_CLOCK_MONOTONIC), shutdown.tag());
    thread_.join();
  } else {
    closing_.store(true, std::memory_order_release);
    cq_->Shutdown();
    // Never started: drain here, as the queue must be before destruction.
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) static_cast<Tag*>(tag)->proceed(ok);
  }
}

}  // namespace orvane::plugin::server::async
