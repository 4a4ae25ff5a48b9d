// The plugin's side of the connection broker: the host opens one stream for
// the life of the process and announces, per mount, where it serves that
// mount's storage. Setup claims the announcement by its id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "goplugin.grpc.pb.h"
#include "internal/base/result.h"

namespace orvane::plugin::server {

class BrokerService final : public ::plugin::GRPCBroker::CallbackService {
 public:
  grpc::ServerBidiReactor<::plugin::ConnInfo, ::plugin::ConnInfo>* StartStream(
      grpc::CallbackServerContext* context) override;

  // Waits up to `timeout` for the announcement with this id and takes it.
  base::Result<::plugin::ConnInfo> take(uint32_t id, std::chrono::milliseconds timeout);

  void deliver(const ::plugin::ConnInfo& info);

 private:
  struct Pending {
    ::plugin::ConnInfo info;
    std::chrono::steady_clock::time_point arrived;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Pending> pending_;
};

}  // namespace orvane::plugin::server
