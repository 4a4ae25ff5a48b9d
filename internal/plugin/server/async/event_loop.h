// The one thread that takes every completion of the server's queue: new
// calls, sent replies, ended streams and the plugin's own calls to the host.
// Handlers that never wait run on it, those that wait on nothing but
// storage run on fibers on it (fiber.h), and those that may block run on
// the worker pool.
//
// One polling thread is deliberate: gRPC hands its poller role from thread
// to thread whenever several wait on completions, and each hand-off costs a
// pair of context switches per event.
#pragma once

#include <grpcpp/completion_queue.h>

#include <atomic>
#include <memory>
#include <thread>

namespace orvane::plugin::server::async {

// What a completion queue tag points at.
class Tag {
 public:
  virtual void proceed(bool ok) = 0;
  // What to hand gRPC as the operation's tag.
  void* tag() { return this; }

 protected:
  ~Tag() = default;
};

// A Tag that calls a member function of its owner.
template <class T, void (T::*Fn)(bool)>
class MemberTag final : public Tag {
 public:
  explicit MemberTag(T* owner) : owner_(owner) {}
  void proceed(bool ok) override { (owner_->*Fn)(ok); }

 private:
  T* owner_;
};

class EventLoop {
 public:
  explicit EventLoop(std::unique_ptr<grpc::ServerCompletionQueue> cq) : cq_(std::move(cq)) {}
  ~EventLoop() { stop(); }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  grpc::ServerCompletionQueue* cq() { return cq_.get(); }

  void start();
  // Shuts the queue down and waits until every tag has been delivered. Only
  // after the server's Shutdown, once no client call is started any more.
  // The queue is shut down on the loop's own thread, between two events, so
  // a handler running on the loop (the host's Shutdown call among them)
  // still sends its reply into a live queue.
  void stop();

  // Whether the queue is shutting down: no operation may be started on it
  // any more. Read on the loop.
  bool closing() const { return closing_.load(std::memory_order_acquire); }

 private:
  class ShutdownTag;

  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::thread thread_;
  std::atomic<bool> closing_{false};
  bool stopped_ = false;
};

}  // namespace orvane::plugin::server::async
