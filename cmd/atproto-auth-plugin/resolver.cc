/*
 * Looks up host addresses and TXT records with blocking system calls, without holding a caller
 * past the end of its context. Both lookup methods hand their call to runBounded, which runs it on
 * a detached thread and waits for the result or for cancellation. The TXT query passes the raw DNS
 * answer to txtRecords, which needs no network and works on any message given to it. One resolver
 * object, which has no state of its own, is shared by all callers of systemResolver.
 */
#include "cmd/atproto-auth-plugin/resolver.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::atproto {
namespace {

using base::Context;
using base::Error;
using base::Result;

// Runs a blocking call on its own thread and waits for it or for the
// context, whichever ends first.
template <class T>
Result<T> runBounded(const Context& ctx, std::function<Result<T>()> fn) {
  if (Error err = ctx.err()) return err;
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::optional<Result<T>> result;
  };
  // The detached thread may still be running after this function has returned, so it shares
  // ownership of the state and owns fn. For the same reason fn must capture its inputs by value,
  // as both lookups do.
  auto st = std::make_shared<state>();
  std::thread([st, fn = std::move(fn)] {
    Result<T> r = fn();
    std::lock_guard<std::mutex> l(st->mu);
    st->result.emplace(std::move(r));
    st->cv.notify_all();
  }).detach();
  auto reg = ctx.onDone([st] {
    std::lock_guard<std::mutex> l(st->mu);
    st->cancelled = true;
    st->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(st->mu);
    // The predicate covers a result or cancellation that arrives before the wait begins, and
    // wakeups without cause. When both are there, the result wins.
    st->cv.wait(l, [&] { return st->result.has_value() || st->cancelled; });
    if (st->result) return std::move(*st->result);
  }
  return ctx.err();
}

// Seconds the resolver may wait for one answer: what is left of the
// context, at least one.
int timeoutSeconds(const Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return 5;
  // Cut to whole seconds, then held between 1 and 30: 2.9 seconds left gives 2, 0.4 gives 1 and 90
  // gives 30. A context without a deadline gets 5.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
  return static_cast<int>(std::clamp<long long>(secs, 1, 30));
}

Result<std::vector<ipAddr>> getAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return Error::New("lookup " + host + ": " + why);
  }
  std::vector<ipAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (auto a = ipFromSockaddr(ai->ai_addr)) out.push_back(*a);
  }
  freeaddrinfo(res);
  return out;
}

Result<std::vector<std::string>> queryTXT(const std::string& name, int timeout) {
  // Each query has its own resolver state, so lookups on different threads don't share one. Every
  // path after a successful res_ninit must reach res_nclose.
  struct __res_state st {};
  if (res_ninit(&st) != 0) return Error::New("lookup " + name + ": cannot read the resolver configuration");
  st.retrans = timeout;
  st.retry = 1;
  // Larger than the 65535 bytes a DNS message can have, so an answer is not cut short.
  std::vector<unsigned char> answer(65536);
  int len = res_nquery(&st, name.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
  // Read before res_nclose gives the state up.
  int herr = st.res_h_errno;
  res_nclose(&st);
  if (len < 0) {
    return Error::New("lookup " + name + ": " + (herr == HOST_NOT_FOUND || herr == NO_DATA ? "no such host" : "server misbehaving"));
  }
  auto records = txtRecords(std::string_view(reinterpret_cast<const char*>(answer.data()), static_cast<size_t>(len)));
  if (!records.ok()) return Error::Wrap("lookup " + name + ": ", records.error());
  return records;
}

class systemResolverImpl final : public Resolver {
 public:
  Result<std::vector<ipAddr>> lookupIP(const Context& ctx, const std::string& host) override {
    return runBounded<std::vector<ipAddr>>(ctx, [host] { return getAddresses(host); });
  }
  Result<std::vector<std::string>> lookupTXT(const Context& ctx, const std::string& name) override {
    int timeout = timeoutSeconds(ctx);
    return runBounded<std::vector<std::string>>(ctx, [name, timeout] { return queryTXT(name, timeout); });
  }
};

}  // namespace

Result<std::vector<std::string>> txtRecords(std::string_view message) {
  ns_msg msg;
  if (message.size() > static_cast<size_t>(INT_MAX) ||
      ns_initparse(reinterpret_cast<const unsigned char*>(message.data()), static_cast<int>(message.size()), &msg) != 0) {
    return Error::New("malformed answer");
  }
  std::vector<std::string> out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
    if (ns_rr_type(rr) != ns_t_txt) continue;
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    std::string text;
    // The data is a run of strings, each led by a length byte: 3 "abc" 2 "de" yields "abcde". A
    // length that reaches past the record ends the loop before anything beyond it is read.
    while (p < end) {
      size_t n = *p++;
      if (n > static_cast<size_t>(end - p)) break;
      text.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
    out.push_back(std::move(text));
  }
  return out;
}

std::shared_ptr<Resolver> systemResolver() {
  // Built on the first call; C++ makes this initialisation happen once even when threads race.
  static const std::shared_ptr<Resolver> r = std::make_shared<systemResolverImpl>();
  return r;
}

}  // namespace orvane::atproto
