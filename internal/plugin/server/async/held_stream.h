// A server-streaming method that sends at most one message and then keeps
// the stream open until the host ends it (the standard-stream relay, the
// health watch). Lives on the loop.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>

#include <functional>
#include <optional>

#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/async/unary_method.h"

namespace orvane::plugin::server::async {

// Each call is a Call object that owns itself: arm() creates it, and it deletes itself once no
// completion tag is left to come. Nothing here finishes the stream, so after its message a call
// just waits for the ended tag.
template <class Req, class Msg>
class HeldStreamMethod final : public Served {
 public:
  using Post = std::function<void(grpc::ServerContext*, Req*, grpc::ServerAsyncWriter<Msg>*,
                                  grpc::ServerCompletionQueue*, void*)>;
  using First = std::function<std::optional<Msg>(const Req&)>;

  HeldStreamMethod(EventLoop* loop, Post post, First first)
      : loop_(loop), post_(std::move(post)), first_(std::move(first)) {}
  void arm() { (new Call(this))->post(); }

 private:
  class Call {
   public:
    explicit Call(HeldStreamMethod* method) : method_(method), writer_(&server_) {
      // gRPC wants this registered before the call is requested, so it happens here, ahead of
      // post().
      server_.AsyncNotifyWhenDone(ended_.tag());
    }
    void post() {
      method_->post_(&server_, &req_, &writer_, method_->loop_->cq(), arrived_.tag());
    }

   private:
    void arrived(bool ok) {
      if (!ok) {  // shutting down; no other tag follows
        delete this;
        return;
      }
      // Two of the three counts go here, one for the write that is never started and one for this
      // arrival; ended takes the last.
      if (method_->loop_->closing()) {  // nothing may be started any more
        --pending_;
        release();
        return;
      }
      // The closing check has to come first, as arm() makes none itself.
      method_->arm();
      if (auto msg = method_->first_(req_)) {
        first_ = std::move(*msg);
        writer_.Write(first_, written_.tag());
      } else {
        // Without a write no written tag comes, so its count is dropped by hand: 3 becomes 2 here,
        // 1 after release(), and 0 when the stream ends.
        --pending_;
      }
      release();
    }
    void written(bool) { release(); }
    void ended(bool) { release(); }
    void release() {
      if (--pending_ == 0) delete this;
    }

    HeldStreamMethod* method_;
    grpc::ServerContext server_;
    Req req_;
    Msg first_;
    grpc::ServerAsyncWriter<Msg> writer_;
    int pending_ = 3;  // arrived, written, ended
    MemberTag<Call, &Call::arrived> arrived_{this};
    MemberTag<Call, &Call::written> written_{this};
    MemberTag<Call, &Call::ended> ended_{this};
  };

  EventLoop* loop_;
  Post post_;
  First first_;
};

template <class Service, class Base, class Req, class Msg>
std::unique_ptr<Served> ServeHeldStream(
    EventLoop* loop, Service* service,
    void (Base::*request)(grpc::ServerContext*, Req*, grpc::ServerAsyncWriter<Msg>*,
                          grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
    typename HeldStreamMethod<Req, Msg>::First first) {
  auto method = std::make_unique<HeldStreamMethod<Req, Msg>>(
      loop,
      [service, request](grpc::ServerContext* ctx, Req* req, grpc::ServerAsyncWriter<Msg>* writer,
                         grpc::ServerCompletionQueue* cq, void* tag) {
        (service->*request)(ctx, req, writer, cq, cq, tag);
      },
      std::move(first));
  // Calls keep a raw pointer to the method, so the returned object has to outlive them.
  method->arm();
  return method;
}

}  // namespace orvane::plugin::server::async
