#include "internal/plugin/server/async/fiber.h"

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

#if defined(__x86_64__)
// The switch between the loop's stack and a fiber's. glibc's swapcontext
// also saves and restores the signal mask, a system call on every switch
// (several per request); nothing here changes the mask, so only what the
// calling convention has the callee keep is switched: rbp, rbx, r12-r15,
// the SSE control word and the x87 control word, all pushed on the stack
// being left, whose pointer goes to *save.
extern "C" void orvane_fiber_switch(void** save, void* load);
// Where a new fiber's stack starts: calls r13(r12) and never returns.
extern "C" void orvane_fiber_begin();
asm(R"(
  .text
  .p2align 4
  .globl orvane_fiber_switch
  .hidden orvane_fiber_switch
  .type orvane_fiber_switch, @function
orvane_fiber_switch:
  .cfi_startproc
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbp, 0
  pushq %rbx
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbx, 0
  pushq %r12
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r12, 0
  pushq %r13
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r13, 0
  pushq %r14
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r14, 0
  pushq %r15
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r15, 0
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size orvane_fiber_switch, .-orvane_fiber_switch

  .p2align 4
  .globl orvane_fiber_begin
  .hidden orvane_fiber_begin
  .type orvane_fiber_begin, @function
orvane_fiber_begin:
  .cfi_startproc
  .cfi_undefined %rip
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
  .size orvane_fiber_begin, .-orvane_fiber_begin
  .section .note.GNU-stack,"",@progbits
  .text
)");
#endif

namespace orvane::plugin::server::async {
namespace {

// Room for the plugins' handlers (JSON, RE2, OpenSSL); sanitizers need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 2 << 20;
#else
constexpr size_t kStackSize = 512 << 10;
#endif
// Ended fibers kept for reuse by the loop thread.
constexpr size_t kKeep = 64;

thread_local Fiber* running = nullptr;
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

Fiber* Fiber::current() { return running; }

void Fiber::start(std::function<void()> body) {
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
  f->prepare();
  f.release()->resume();
}

#if defined(__x86_64__)
// The stack as orvane_fiber_switch leaves it, so that the first switch to
// the fiber "returns" into orvane_fiber_begin with r12 = this and r13 =
// entry, on a stack aligned as a call expects.
void Fiber::prepare() {
  auto top = (reinterpret_cast<uintptr_t>(stack_) + stackSize_) & ~uintptr_t{15};
  auto* slot = reinterpret_cast<uint64_t*>(top);
  *--slot = reinterpret_cast<uint64_t>(&orvane_fiber_begin);  // return address
  *--slot = 0;                                                // rbp
  *--slot = 0;                                                // rbx
  *--slot = reinterpret_cast<uint64_t>(this);                 // r12
  *--slot = reinterpret_cast<uint64_t>(&Fiber::entry);        // r13
  *--slot = 0;                                                // r14
  *--slot = 0;                                                // r15
  // The control words a thread starts with: MXCSR 0x1f80, x87 0x037f.
  *--slot = uint64_t{0x1f80} | (uint64_t{0x037f} << 32);
  context_ = slot;
}
#else
// Elsewhere the portable switch, which also saves the signal mask.
void Fiber::prepare() {
  ::getcontext(&context_);
  context_.uc_stack.ss_sp = stack_;
  context_.uc_stack.ss_size = stackSize_;
  context_.uc_link = nullptr;
  auto p = reinterpret_cast<uintptr_t>(this);
  ::makecontext(&context_, reinterpret_cast<void (*)()>(&Fiber::entryHalves), 2,
                static_cast<unsigned>(p >> 32), static_cast<unsigned>(p & 0xffffffffu));
}

void Fiber::entryHalves(unsigned hi, unsigned lo) {
  entry(reinterpret_cast<Fiber*>((static_cast<uintptr_t>(hi) << 32) | lo));
}
#endif

void Fiber::entry(Fiber* self) {
  self->switchedIn();
  self->run();
}

void Fiber::run() {
  body_();
  body_ = nullptr;
  ended_ = true;
  switchOut(true);
}

void Fiber::resume() {
  Fiber* outer = running;
  running = this;
#if defined(__SANITIZE_THREAD__)
  tsanLoop_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
#if defined(__SANITIZE_ADDRESS__)
  void* loopFake = nullptr;
  __sanitizer_start_switch_fiber(&loopFake, stack_, stackSize_);
#endif
#if defined(__x86_64__)
  orvane_fiber_switch(&loop_, context_);
#else
  ::swapcontext(&loop_, &context_);
#endif
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(loopFake, nullptr, nullptr);
#endif
  running = outer;
  if (ended_) {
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
#if defined(__x86_64__)
  orvane_fiber_switch(&context_, loop_);
#else
  ::swapcontext(&context_, &loop_);
#endif
}

void Fiber::switchedIn() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fakeStack_, &loopStack_, &loopStackSize_);
#endif
}

}  // namespace orvane::plugin::server::async
