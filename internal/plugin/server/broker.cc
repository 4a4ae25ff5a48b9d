#include "internal/plugin/server/broker.h"

namespace orvane::plugin::server {
namespace {

// Reads announcements until the host ends the stream; sends nothing.
class BrokerReactor final : public grpc::ServerBidiReactor<::plugin::ConnInfo, ::plugin::ConnInfo> {
 public:
  explicit BrokerReactor(BrokerService* broker) : broker_(broker) { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    broker_->deliver(in_);
    StartRead(&in_);
  }
  void OnDone() override { delete this; }

 private:
  BrokerService* broker_;
  ::plugin::ConnInfo in_;
};

// An announcement nobody claims is dropped after this long.
constexpr auto kUnclaimedLifetime = std::chrono::seconds(5);

}  // namespace

grpc::ServerBidiReactor<::plugin::ConnInfo, ::plugin::ConnInfo>* BrokerService::StartStream(
    grpc::CallbackServerContext*) {
  return new BrokerReactor(this);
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

base::Result<::plugin::ConnInfo> BrokerService::take(uint32_t id,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return pending_.count(id) != 0; })) {
    return base::Error::New("timeout waiting for connection info");
  }
  ::plugin::ConnInfo info = std::move(pending_[id].info);
  pending_.erase(id);
  return info;
}

}  // namespace orvane::plugin::server
