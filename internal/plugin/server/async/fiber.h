// A handler run on a stack of its own on the event loop's thread. When it
// waits for the host's storage it steps aside, the loop goes on with other
// events, and the reply's completion resumes it where it stopped: no other
// thread is woken for the request or for its storage calls. Fibers never
// leave the loop thread.
#pragma once

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace orvane::plugin::server::async {

class Fiber {
 public:
  // Starts body on a fiber; returns when it ends or first steps aside.
  static void start(std::function<void()> body);
  // The fiber running on this thread, or null.
  static Fiber* current();

  // From the fiber: back to the loop until resume().
  void suspend();
  // From the loop: continue the fiber until it ends or steps aside again.
  void resume();

  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

 private:
  Fiber();
  static void entry(Fiber* self);
#if !defined(__x86_64__)
  static void entryHalves(unsigned hi, unsigned lo);
#endif
  void prepare();
  void run();
  void switchOut(bool ending);
  void switchedIn();

#if defined(__x86_64__)
  // Saved stack pointers: the registers a switch keeps lie on the stack.
  void* context_ = nullptr;
  void* loop_ = nullptr;
#else
  ucontext_t context_;
  ucontext_t loop_;
#endif
  void* stack_ = nullptr;
  size_t stackSize_ = 0;
  std::function<void()> body_;
  bool ended_ = false;
  // Sanitizer bookkeeping: the fiber's and the loop's stacks.
  void* fakeStack_ = nullptr;
  const void* loopStack_ = nullptr;
  size_t loopStackSize_ = 0;
  void* tsanFiber_ = nullptr;
  void* tsanLoop_ = nullptr;
};

}  // namespace orvane::plugin::server::async
