// The plugin's side of the connection broker: the host opens one stream for
// the life of the process and announces, per mount, where it serves that
// mount's storage. Setup claims the announcement by its id. Safe from any
// thread; take waits, so it is called on a worker, never on the loop that
// delivers the announcements.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "goplugin.grpc.pb.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/plugin/server/async/event_loop.h"

namespace orvane::plugin::server {

class BrokerService {
 public:
  ::plugin::GRPCBroker::AsyncService* service() { return &service_; }
  // Accepts the host's streams on the loop from now on.
  void serve(async::EventLoop* loop);

  // Waits up to `timeout` (or until ctx is done) for the announcement with
  // this id and takes it.
  base::Result<::plugin::ConnInfo> take(const base::Context& ctx, uint32_t id,
                                        std::chrono::milliseconds timeout);

  void deliver(const ::plugin::ConnInfo& info);

 private:
  class Stream;
  struct Pending {
    ::plugin::ConnInfo info;
    std::chrono::steady_clock::time_point arrived;
  };
  ::plugin::GRPCBroker::AsyncService service_;
  async::EventLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Pending> pending_;
};

}  // namespace orvane::plugin::server
