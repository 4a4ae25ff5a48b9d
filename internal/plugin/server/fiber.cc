/*
 * Runs a function on a stack of its own, so that code deep in a call can pause and give its thread
 * back. Start takes a fiber from the thread's idle list or makes one, and resume switches to it;
 * suspend switches back to whoever resumed it. When the body ends, control returns to resume,
 * which keeps the fiber for reuse or frees it. The sanitizer calls around the switches tell those
 * tools which stack is in use.
 */
#include "internal/plugin/server/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace orvane::plugin::server {
namespace {

// Room for the plugins' handlers (JSON, RE2, OpenSSL); sanitizers need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 2 << 20;
#else
constexpr size_t kStackSize = 512 << 10;
#endif
// Ended fibers kept for reuse by the loop thread.
constexpr size_t kKeep = 64;

thread_local Fiber* current = nullptr;
thread_local std::vector<std::unique_ptr<Fiber>> idle;

}  // namespace

Fiber::Fiber() {
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  stackSize_ = kStackSize;
  // One guard page below the stack turns an overflow into a fault.
  void* region = ::mmap(nullptr, stackSize_ + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (region == MAP_FAILED) std::abort();
  ::mprotect(region, page, PROT_NONE);
  stack_ = static_cast<char*>(region) + page;
#if defined(__SANITIZE_THREAD__)
  tsanFiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#if defined(__SANITIZE_THREAD__)
  __tsan_destroy_fiber(tsanFiber_);
#endif
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  ::munmap(static_cast<char*>(stack_) - page, stackSize_ + page);
}

Fiber* Fiber::Current() { return current; }

void Fiber::Start(std::function<void()> body) {
  std::unique_ptr<Fiber> f;
  if (idle.empty()) {
    f.reset(new Fiber());
  } else {
    f = std::move(idle.back());
    idle.pop_back();
  }
  f->body_ = std::move(body);
  f->ended_ = false;
  f->fakeStack_ = nullptr;
  ::getcontext(&f->context_);
  f->context_.uc_stack.ss_sp = f->stack_;
  f->context_.uc_stack.ss_size = f->stackSize_;
  f->context_.uc_link = nullptr;
  // makecontext passes int-sized arguments, so the pointer travels in two halves that Entry joins
  // again: 0x7f1234567890 goes as 0x7f12 and 0x34567890.
  auto p = reinterpret_cast<uintptr_t>(f.get());
  ::makecontext(&f->context_, reinterpret_cast<void (*)()>(&Fiber::Entry), 2,
                static_cast<unsigned>(p >> 32), static_cast<unsigned>(p & 0xffffffffu));
  // From here no unique_ptr holds the fiber; the resume that finds ended_ set takes ownership
  // back.
  f.release()->resume();
}

void Fiber::Entry(unsigned hi, unsigned lo) {
  auto* f = reinterpret_cast<Fiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
  f->switchedIn();
  f->run();
}

// Must not return: uc_link is null, so returning from Entry would end the thread. Clearing body_
// frees its captures before the fiber goes idle.
void Fiber::run() {
  body_();
  body_ = nullptr;
  ended_ = true;
  switchOut(true);
}

void Fiber::resume() {
  // Restored after the switch, so a fiber started from inside another leaves Current pointing at
  // the outer one.
  Fiber* outer = current;
  current = this;
#if defined(__SANITIZE_THREAD__)
  tsanLoop_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
#if defined(__SANITIZE_ADDRESS__)
  void* loopFake = nullptr;
  __sanitizer_start_switch_fiber(&loopFake, stack_, stackSize_);
#endif
  ::swapcontext(&loop_, &context_);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(loopFake, nullptr, nullptr);
#endif
  current = outer;
  if (ended_) {
    // Done here and not in run, because a fiber cannot unmap the stack it is running on. With 64
    // already idle, this one is destroyed.
    std::unique_ptr<Fiber> done(this);
    if (idle.size() < kKeep) idle.push_back(std::move(done));
  }
}

void Fiber::suspend() {
  switchOut(false);
  switchedIn();
}

void Fiber::switchOut(bool ending) {
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(tsanLoop_, 0);
#endif
#if defined(__SANITIZE_ADDRESS__)
  // An ending fiber's fake stack is freed: it will not come back.
  __sanitizer_start_switch_fiber(ending ? nullptr : &fakeStack_, loopStack_, loopStackSize_);
#else
  (void)ending;
#endif
  ::swapcontext(&context_, &loop_);
}

void Fiber::switchedIn() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fakeStack_, &loopStack_, &loopStackSize_);
#endif
}

}  // namespace orvane::plugin::server
