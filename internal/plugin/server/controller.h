// go-plugin's controller: the host's Shutdown call ends the process.
#pragma once

#include <condition_variable>
#include <mutex>

#include "goplugin.grpc.pb.h"
#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/async/unary_method.h"

namespace orvane::plugin::server {

// Set once the host asks the process to end.
class ShutdownSignal {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

class ControllerService {
 public:
  explicit ControllerService(ShutdownSignal* shutdown) : shutdown_(shutdown) {}
  grpc::Service* service() { return &service_; }
  // Answered on the loop: raising the signal never blocks.
  void serve(async::EventLoop* loop, async::ServedMethods* methods);

 private:
  ShutdownSignal* shutdown_;
  ::plugin::GRPCController::AsyncService service_;
};

}  // namespace orvane::plugin::server
