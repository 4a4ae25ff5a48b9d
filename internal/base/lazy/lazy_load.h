// Helpers for forwarding definitions that load a shared library on first
// use (see lazy_curl.cc and lazy_crypto.cc).
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace orvane::lazy {

// The library's handle, or nullptr when it cannot be loaded.
inline void* openLibrary(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

template <class F>
F lookup(void* lib, const char* name) {
  void* p = lib ? dlsym(lib, name) : nullptr;
  return reinterpret_cast<F>(p);
}

// For entry points that can only be reached once the library has loaded.
template <class F>
F required(void* lib, const char* soname, const char* name) {
  F f = lookup<F>(lib, name);
  if (f == nullptr) {
    std::fprintf(stderr, "%s: cannot find %s\n", soname, name);
    std::abort();
  }
  return f;
}

}  // namespace orvane::lazy

// Defines `ret name params` as a call of the same function in the library
// that LIBRARY() returns.
#define ORVANE_LAZY_FORWARD(LIBRARY, SONAME, ret, name, params, args)                  \
  extern "C" ret name params {                                                         \
    static const auto f = ::orvane::lazy::required<ret(*) params>(LIBRARY(), SONAME, #name); \
    return f args;                                                                     \
  }
