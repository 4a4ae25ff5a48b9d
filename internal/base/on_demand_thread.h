// A worker thread that runs only while its owner has work for it: the owner
// starts it when work arrives, the thread returns by itself once there is
// none, and the next start joins the run that returned. At process exit
// stop() ends the runs for good.
//
// Every member is called with the owner's mutex held. The threads start()
// and stop() hand back are joined after releasing it, since a run takes
// that mutex on its way out.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace orvane::base {

class OnDemandThread {
 public:
  // Starts body on a new thread unless a run is going or stop() was
  // called. Returns the run before, which has returned or is about to and
  // takes the owner's mutex no more.
  [[nodiscard]] std::thread start(std::function<void()> body) {
    if (running_ || stopped_) return {};
    std::thread ended = std::move(thread_);
    running_ = true;
    thread_ = std::thread(std::move(body));
    return ended;
  }

  // Said by the run as it returns.
  void finished() { running_ = false; }

  bool running() const { return running_; }
  bool stopped() const { return stopped_; }

  // No run starts again. Returns the last run; none when called on that
  // run's own thread, which cannot join itself and ends with the process.
  [[nodiscard]] std::thread stop() {
    stopped_ = true;
    if (thread_.get_id() == std::this_thread::get_id()) return {};
    return std::move(thread_);
  }

 private:
  std::thread thread_;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace orvane::base
