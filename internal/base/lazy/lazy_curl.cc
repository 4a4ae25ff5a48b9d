// libcurl, loaded on first use. orvane-node runs on every guest and most of
// its commands never make a request; linking libcurl directly would map it
// and its thirty-odd dependencies into every one of them. These forwarding
// definitions stand in for the libcurl functions the node agent calls and
// load the real library the first time one is called.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "internal/base/lazy/lazy_load.h"

namespace {

constexpr const char kSoname[] = "libcurl.so.4";

void* library() {
  // The static is set once, even when several threads get here first, and it keeps a nullptr too,
  // so a failed load is not tried again.
  static void* handle = orvane::lazy::openLibrary(kSoname);
  return handle;
}

// Gives nullptr both when the library did not load and when it lacks the name; used by the
// functions below that can report failure through their own return value.
template <class F>
F lookup(const char* name) {
  return orvane::lazy::lookup<F>(library(), name);
}

template <class F>
F required(const char* name) {
  return orvane::lazy::required<F>(library(), kSoname, name);
}

}  // namespace

#define ORVANE_FORWARD(ret, name, params, args) \
  ORVANE_LAZY_FORWARD(library, kSoname, ret, name, params, args)

extern "C" CURLcode curl_global_init(long flags) {
  static const auto f = lookup<CURLcode (*)(long)>("curl_global_init");
  // A library that did not load thus reaches the caller as an ordinary libcurl error code and not
  // as an abort.
  return f ? f(flags) : CURLE_FAILED_INIT;
}

// A null handle is libcurl's own sign of failure, so a caller that checks for it also covers a
// library that did not load. curl_multi_init and curl_url do the same.
extern "C" CURL* curl_easy_init(void) {
  static const auto f = lookup<CURL* (*)(void)>("curl_easy_init");
  return f ? f() : nullptr;
}

extern "C" CURLM* curl_multi_init(void) {
  static const auto f = lookup<CURLM* (*)(void)>("curl_multi_init");
  return f ? f() : nullptr;
}

extern "C" CURLU* curl_url(void) {
  static const auto f = lookup<CURLU* (*)(void)>("curl_url");
  return f ? f() : nullptr;
}

// Has to work without the library, because its text may be what explains a CURLE_FAILED_INIT from
// curl_global_init above; the code is then ignored.
extern "C" const char* curl_easy_strerror(CURLcode code) {
  static const auto f = lookup<const char* (*)(CURLcode)>("curl_easy_strerror");
  return f ? f(code) : "libcurl.so.4 could not be loaded";
}

extern "C" const char* curl_multi_strerror(CURLMcode code) {
  static const auto f = lookup<const char* (*)(CURLMcode)>("curl_multi_strerror");
  return f ? f(code) : "libcurl.so.4 could not be loaded";
}

extern "C" const char* curl_url_strerror(CURLUcode code) {
  static const auto f = lookup<const char* (*)(CURLUcode)>("curl_url_strerror");
  return f ? f(code) : "libcurl.so.4 could not be loaded";
}

// The option number tells the type of the one argument that follows.
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  // An easy handle comes from curl_easy_init above, which gives nullptr without the library, so a
  // caller that holds one has it loaded already.
  static const auto f = required<Setopt>("curl_easy_setopt");
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // libcurl numbers its options in bands of 10000 by argument type, so testing the upper bounds in
  // rising order finds the band: CURLOPT_URL, 10002, fails the first test, passes the second and
  // is read as a pointer. Reading the argument as the wrong type would be undefined behaviour.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = f(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = f(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = f(h, option, va_arg(ap, void (*)(void)));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = f(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = f(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every information item is returned through one pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  using Getinfo = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto f = required<Getinfo>("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  CURLcode rc = f(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

// These take fixed arguments, which the macro can pass on unchanged; the two variadic functions
// above need bodies of their own.
ORVANE_FORWARD(void, curl_easy_cleanup, (CURL * h), (h))
ORVANE_FORWARD(void, curl_free, (void* p), (p))
ORVANE_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h))
ORVANE_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h))
ORVANE_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * m), (m))
ORVANE_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left))
ORVANE_FORWARD(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running))
ORVANE_FORWARD(CURLMcode, curl_multi_poll,
               (CURLM * m, struct curl_waitfd* extra, unsigned int n, int timeout, int* numfds),
               (m, extra, n, timeout, numfds))
ORVANE_FORWARD(struct curl_slist*, curl_slist_append, (struct curl_slist * l, const char* s),
               (l, s))
ORVANE_FORWARD(void, curl_slist_free_all, (struct curl_slist * l), (l))
ORVANE_FORWARD(void, curl_url_cleanup, (CURLU * u), (u))
ORVANE_FORWARD(CURLU*, curl_url_dup, (CURLU * u), (u))
ORVANE_FORWARD(CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned int flags),
               (u, what, part, flags))
ORVANE_FORWARD(CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
               (u, what, part, flags))
