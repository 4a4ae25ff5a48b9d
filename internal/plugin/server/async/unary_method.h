// A unary method served on the event loop. One request is always posted;
// each call that arrives posts the next, runs the handler where the call's
// placement says and sends the reply.
//
// Which thread calls the handler: the loop thread for Placement::Loop and
// Placement::Fiber (on a fiber), a worker for Placement::Pool. A call placed
// on the pool with a lane waits for its lane's share of the workers
// (lanes.h) without holding a thread; when the lane's queue is full, the
// handler is not called and the call is answered with the method's busy
// answer, on the loop.
//
// A call's context ends when the host ends the call: cancelled, past its
// deadline, or answered.
//
// A method may carry a Slot with each call: its placement fills it and its
// handler reads it, with no lock (the placement happens before the handler
// runs anywhere, and the slot lives as long as the call).
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/async_unary_call.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/context.h"
#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/async/fiber.h"
#include "internal/plugin/server/async/handoff.h"
#include "internal/plugin/server/async/worker_pool.h"

namespace orvane::plugin::server::async {

// What a handler knows about its call.
struct CallInfo {
  const grpc::ServerContext& server;
  const base::Context& ctx;
  bool mayBlock;  // on the worker pool
};

// Where a call's handler runs.
enum class Placement {
  Loop,   // on the loop itself: it never waits
  Fiber,  // on a fiber on the loop: it waits on nothing but storage calls
  Pool,   // on the worker pool: it may block
};

// A call's placement and, on the pool, its lane: calls of one lane together
// hold a bounded share of the workers (lanes.h). Empty: no lane.
struct Where {
  // Not explicit: a bare Placement is a Where without a lane.
  Where(Placement p, std::string l = {}) : placement(p), lane(std::move(l)) {}
  Placement placement;
  std::string lane;
};

// Anything served on the loop; kept alive until the loop has stopped.
class Served {
 public:
  virtual ~Served() = default;
};

// The methods being served, kept until the loop has stopped.
using ServedMethods = std::vector<std::unique_ptr<Served>>;

// What a method without a slot carries.
struct NoSlot {};

template <class Req, class Rep, class Slot = NoSlot>
class UnaryMethod final : public Served {
  static constexpr bool kSlot = !std::is_same_v<Slot, NoSlot>;

 public:
  using Post = std::function<void(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Rep>*,
                                  grpc::ServerCompletionQueue*, void*)>;
  // No status: the handler, run where it may not block, must block after
  // all; it runs again on the pool.
  using Handler =
      std::conditional_t<kSlot, std::function<std::optional<grpc::Status>(const CallInfo&, const Req&, Rep*, Slot&)>,
                         std::function<std::optional<grpc::Status>(const CallInfo&, const Req&, Rep*)>>;
  using Place = std::conditional_t<kSlot, std::function<Where(const grpc::ServerContext&, const Req&, Slot&)>,
                                   std::function<Where(const grpc::ServerContext&, const Req&)>>;
  // The answer to a call whose lane has no room, in place of the handler's.
  using Busy = std::function<grpc::Status(const Req&, Rep*)>;

  // place decides per call; pool is needed for Placement::Pool.
  UnaryMethod(EventLoop* loop, WorkerPool* pool, Post post, Handler handle, Place place, Busy busy = nullptr)
      : loop_(loop),
        pool_(pool),
        post_(std::move(post)),
        handle_(std::move(handle)),
        place_(std::move(place)),
        busy_(busy ? std::move(busy) : [](const Req&, Rep*) {
          return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls of this kind are in progress");
        }) {}

  // Posts the first request; the calls post the following ones.
  void arm();

 private:
  class Call;
  EventLoop* loop_;
  WorkerPool* pool_;
  Post post_;
  Handler handle_;
  Place place_;
  Busy busy_;
};

template <class Req, class Rep, class Slot>
class UnaryMethod<Req, Rep, Slot>::Call {
 public:
  explicit Call(UnaryMethod* method) : method_(method), responder_(&server_) {
    server_.AsyncNotifyWhenDone(ended_.tag());
  }
  void post() {
    method_->post_(&server_, &req_, &responder_, method_->loop_->cq(), arrived_.tag());
  }

 private:
  void arrived(bool ok) {
    if (!ok) {  // the server is shutting down; no done tag follows
      delete this;
      return;
    }
    if (method_->loop_->closing()) {  // no reply can be sent any more
      --pending_;
      release();
      return;
    }
    method_->arm();
    call_ = base::WithCancel(base::Context::Background());
    if (over_) call_.cancel();
    Where where = [this] {
      if constexpr (kSlot) {
        return method_->place_(server_, req_, slot_);
      } else {
        return method_->place_(server_, req_);
      }
    }();
    lane_ = std::move(where.lane);
    switch (where.placement) {
      case Placement::Loop:
        run(false);
        break;
      case Placement::Fiber:
        Fiber::start([this] { run(false); });
        break;
      case Placement::Pool:
        toPool();
        break;
    }
    release();
  }

  // On the loop.
  void toPool() {
    switch (method_->pool_->submit(lane_, [this] { run(true); })) {
      case Lanes::Admitted::Running:
      case Lanes::Admitted::Waiting:
        return;
      case Lanes::Admitted::Full:
        rep_.Clear();
        finish(method_->busy_(req_, &rep_));
        return;
      case Lanes::Admitted::Stopping:
        // Shutting down: the server cancels the call, nothing is sent.
        release();
        return;
    }
  }

  void run(bool onPool) {
    const CallInfo info{server_, call_.ctx(), onPool};
    std::optional<grpc::Status> status;
    if constexpr (kSlot) {
      status = method_->handle_(info, req_, &rep_, slot_);
    } else {
      status = method_->handle_(info, req_, &rep_);
    }
    if (!status && !onPool) {
      rep_.Clear();
      toPool();
      return;
    }
    if (!status) status = grpc::Status(grpc::StatusCode::INTERNAL, "handler asked for a worker on a worker");
    finish(*status);
  }

  void finish(const grpc::Status& status) {
    // A fiber that waited may come back after the queue began closing: no
    // reply can be sent then (the server has cancelled the call).
    if (Fiber::current() != nullptr && method_->loop_->closing()) {
      release();
      return;
    }
    handOff(this);
    StartingOperation unchecked;
    responder_.Finish(rep_, status, sent_.tag());
  }

  void replied(bool) { release(); }
  void ended(bool) {
    over_ = true;
    call_.cancel();
    release();
  }
  void release() {
    if (--pending_ > 0) return;
    takeBack(this);
    delete this;
  }

  UnaryMethod* method_;
  grpc::ServerContext server_;
  Req req_;
  Rep rep_;
  grpc::ServerAsyncResponseWriter<Rep> responder_;
  base::ScopedContext call_;
  std::string lane_;  // set on arrival, before the handler runs anywhere
  [[no_unique_address]] Slot slot_{};  // likewise filled by the placement
  // Touched on the loop only. The tags still to come: arrived, replied,
  // ended (a call that never arrives gets no other tag).
  int pending_ = 3;
  bool over_ = false;
  MemberTag<Call, &Call::arrived> arrived_{this};
  MemberTag<Call, &Call::replied> sent_{this};
  MemberTag<Call, &Call::ended> ended_{this};
};

template <class Req, class Rep, class Slot>
void UnaryMethod<Req, Rep, Slot>::arm() {
  if (loop_->closing()) return;
  (new Call(this))->post();
}

// The Post of a generated AsyncService's RequestX method.
template <class Service, class Base, class Req, class Rep>
typename UnaryMethod<Req, Rep>::Post PostOf(
    Service* service,
    void (Base::*request)(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Rep>*,
                          grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*)) {
  return [service, request](grpc::ServerContext* ctx, Req* req,
                            grpc::ServerAsyncResponseWriter<Rep>* responder,
                            grpc::ServerCompletionQueue* cq, void* tag) {
    (service->*request)(ctx, req, responder, cq, cq, tag);
  };
}

// Serves a generated AsyncService's unary method with handle(CallInfo,
// request, reply*) wherever place(server context, request) says; busy
// answers the calls whose lane has no room (null: RESOURCE_EXHAUSTED).
template <class Service, class Base, class Req, class Rep, class Handle>
std::unique_ptr<Served> ServeUnary(
    EventLoop* loop, WorkerPool* pool, Service* service,
    void (Base::*request)(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Rep>*,
                          grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
    Handle handle, typename UnaryMethod<Req, Rep>::Place place,
    typename UnaryMethod<Req, Rep>::Busy busy = nullptr) {
  auto method = std::make_unique<UnaryMethod<Req, Rep>>(
      loop, pool, PostOf(service, request), std::move(handle), std::move(place), std::move(busy));
  method->arm();
  return method;
}

// The same, carrying a Slot from place(server context, request, slot&) to
// handle(CallInfo, request, reply*, slot&).
template <class Slot, class Service, class Base, class Req, class Rep, class Handle>
std::unique_ptr<Served> ServeUnaryCarrying(
    EventLoop* loop, WorkerPool* pool, Service* service,
    void (Base::*request)(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Rep>*,
                          grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
    Handle handle, typename UnaryMethod<Req, Rep, Slot>::Place place,
    typename UnaryMethod<Req, Rep, Slot>::Busy busy = nullptr) {
  auto method = std::make_unique<UnaryMethod<Req, Rep, Slot>>(
      loop, pool, PostOf(service, request), std::move(handle), std::move(place), std::move(busy));
  method->arm();
  return method;
}

// The same, always in one placement.
template <class Service, class Base, class Req, class Rep, class Handle>
std::unique_ptr<Served> ServeUnary(
    EventLoop* loop, WorkerPool* pool, Service* service,
    void (Base::*request)(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Rep>*,
                          grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
    Handle handle, Placement where) {
  return ServeUnary(loop, pool, service, request, std::move(handle),
                    typename UnaryMethod<Req, Rep>::Place(
                        [where](const grpc::ServerContext&, const Req&) { return Where(where); }));
}

}  // namespace orvane::plugin::server::async
