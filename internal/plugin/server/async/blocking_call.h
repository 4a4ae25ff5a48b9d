// A unary call to the host that its caller waits for. The caller starts the
// call itself (the request goes out without waking any other thread); the
// completion arrives on the event loop. A fiber on the loop steps aside
// until then and the loop resumes it; a worker thread sleeps until the loop
// wakes it.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/async/fiber.h"
#include "internal/plugin/server/async/handoff.h"

namespace orvane::plugin::server::async {

// A client context that follows ctx: its deadline, and cancellation.
class CallContext {
 public:
  explicit CallContext(const base::Context& ctx);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  grpc::ClientContext* get() { return &client_; }

 private:
  // Shared with the cancellation callback, which may still be running on
  // the thread that ended ctx when this call is over.
  struct Target {
    std::mutex mu;
    grpc::ClientContext* client;
  };
  grpc::ClientContext client_;
  std::shared_ptr<Target> target_;
  base::Context::Registration cancel_;
};

// The tag a worker waits on. Shared by the worker and the loop, so that
// the loop can wake the worker after unlocking without the worker having
// destroyed the waiter in between (a woken thread that finds the lock still
// held sleeps once more).
class CompletionWaiter final : public Tag {
 public:
  static std::shared_ptr<CompletionWaiter> make() {
    auto w = std::make_shared<CompletionWaiter>();
    w->self_ = w;  // until the loop has delivered the tag
    return w;
  }
  void proceed(bool) override {
    std::shared_ptr<CompletionWaiter> keep = std::move(self_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::shared_ptr<CompletionWaiter> self_;
};

// The tag a fiber waits on: delivered on the loop, it resumes the fiber.
class FiberWaiter final : public Tag {
 public:
  explicit FiberWaiter(Fiber* fiber) : fiber_(fiber) {}
  void proceed(bool) override { fiber_->resume(); }

 private:
  Fiber* fiber_;
};

// start(ClientContext*, CompletionQueue*) is a stub's PrepareAsyncX bound to
// its arguments.
template <class Reply, class Start>
grpc::Status BlockingCall(EventLoop* loop, const base::Context& ctx, Start start, Reply* reply) {
  CallContext call(ctx);
  grpc::Status status;
  if (Fiber* fiber = Fiber::current()) {
    // On the loop: nothing may start on a closing queue.
    if (loop->closing()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down");
    FiberWaiter waiter(fiber);
    auto rpc = start(call.get(), loop->cq());
    rpc->StartCall();
    rpc->Finish(reply, &status, waiter.tag());
    fiber->suspend();
    return status;
  }
  auto waiter = CompletionWaiter::make();
  auto rpc = start(call.get(), loop->cq());
  handOff(waiter.get());
  rpc->StartCall();
  rpc->Finish(reply, &status, waiter->tag());
  waiter->wait();
  return status;
}

}  // namespace orvane::plugin::server::async
