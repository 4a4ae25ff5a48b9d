// Marks where an object passes between threads through gRPC's completion
// queue. gRPC's own synchronisation is invisible to ThreadSanitizer when the
// library is not instrumented; these marks make the hand-off visible. They
// compile to nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace orvane::plugin::server {

// Called by the thread that hands `object` to gRPC.
inline void HandOff(const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(object));
#else
  (void)object;
#endif
}

// Called by the thread that gets `object` back from gRPC.
inline void TakeBack(const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(object));
#else
  (void)object;
#endif
}

}  // namespace orvane::plugin::server
