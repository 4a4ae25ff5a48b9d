// Marks where an object passes between threads through gRPC's completion
// queue. gRPC's own synchronisation is invisible to ThreadSanitizer when the
// library is not instrumented; these marks make the hand-off visible. They
// compile to nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace orvane::plugin::server::async {

// Called by the thread that hands `object` to gRPC (after its last own
// access).
inline void handOff(const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(object));
#else
  (void)object;
#endif
}

// Called by the thread that gets `object` back from gRPC.
inline void takeBack(const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(object));
#else
  (void)object;
#endif
}

// While alive, this thread's memory accesses are not checked. For starting
// a gRPC operation on a handed-off object: what gRPC reads and writes of it
// there happens before the operation completes on another thread, ordered
// by gRPC's own synchronisation.
class StartingOperation {
 public:
#if defined(__SANITIZE_THREAD__)
  StartingOperation() { __tsan_ignore_thread_begin(); }
  ~StartingOperation() { __tsan_ignore_thread_end(); }
#else
  StartingOperation() {}  // user-provided: a guard variable is not "unused"
#endif
  StartingOperation(const StartingOperation&) = delete;
  StartingOperation& operator=(const StartingOperation&) = delete;
};

}  // namespace orvane::plugin::server::async
