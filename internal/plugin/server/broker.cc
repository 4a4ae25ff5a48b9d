#include "internal/plugin/server/broker.h"

namespace orvane::plugin::server {
namespace {

// An announcement nobody claims is dropped after this long.
constexpr auto kUnclaimedLifetime = std::chrono::seconds(5);

}  // namespace

// One host stream: reads announcements until the host ends it; sends
// nothing. Lives on the loop.
class BrokerService::Stream {
 public:
  explicit Stream(BrokerService* broker) : broker_(broker), stream_(&ctx_) {}
  void post() {
    auto* cq = broker_->loop_->cq();
    broker_->service_.RequestStartStream(&ctx_, &stream_, cq, cq, arrived_.tag());
  }

 private:
  // Once the queue is closing no operation may be started on it: the
  // stream is dropped instead (the server has already cancelled it).
  void arrived(bool ok) {
    if (!ok || closing()) {
      delete this;
      return;
    }
    (new Stream(broker_))->post();
    stream_.Read(&in_, read_.tag());
  }
  void read(bool ok) {
    if (closing()) {
      delete this;
      return;
    }
    if (ok) {
      broker_->deliver(in_);
      stream_.Read(&in_, read_.tag());
      return;
    }
    stream_.Finish(grpc::Status::OK, finished_.tag());
  }
  bool closing() const { return broker_->loop_->closing(); }
  void finished(bool) { delete this; }

  BrokerService* broker_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo> stream_;
  ::plugin::ConnInfo in_;
  async::MemberTag<Stream, &Stream::arrived> arrived_{this};
  async::MemberTag<Stream, &Stream::read> read_{this};
  async::MemberTag<Stream, &Stream::finished> finished_{this};
};

void BrokerService::serve(async::EventLoop* loop) {
  loop_ = loop;
  (new Stream(this))->post();
}

void BrokerService::deliver(const ::plugin::ConnInfo& info) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      it = now - it->second.arrived > kUnclaimedLifetime ? pending_.erase(it) : std::next(it);
    }
    pending_[info.service_id()] = Pending{info, now};
  }
  cv_.notify_all();
}

base::Result<::plugin::ConnInfo> BrokerService::take(const base::Context& ctx, uint32_t id,
                                                     std::chrono::milliseconds timeout) {
  // Registered before the lock is taken: it runs at once when ctx is done.
  auto wake = ctx.onDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return pending_.count(id) != 0 || ctx.done(); })) {
    return base::Error::New("timeout waiting for connection info");
  }
  if (base::Error err = ctx.err()) return err;
  ::plugin::ConnInfo info = std::move(pending_[id].info);
  pending_.erase(id);
  return info;
}

}  // namespace orvane::plugin::server
