/*
 * Resolves host names and TXT records with c-ares on the caller's thread. Each lookup that needs
 * c-ares opens its own channel from the configuration, starts one query and then drives the
 * sockets in Channel::run until the callback has filled an answer struct on the lookup's stack or
 * the context ends. The callback gets that struct as a bare pointer, so the struct must be
 * declared before the channel and thus destroyed after it. Lookups share only the constant
 * configuration and the one-time library setup.
 */
#include "internal/net/resolver.h"

#include <arpa/inet.h>
#include <ares.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <mutex>
#include <utility>

#include "internal/base/wait_fd.h"

namespace orvane::net {
namespace {

using base::Context;
using base::Error;
using base::Result;

constexpr int kClassIN = 1;
constexpr int kTypeTXT = 16;

// Go's words for the answers a caller may see.
std::string failureText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return "connection refused";
    case ARES_ESERVFAIL:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return "server misbehaving";
    default: {
      // The first letter is lowered because the text follows "lookup NAME: " in the middle of a
      // message.
      std::string s = ares_strerror(status);
      if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
      return s;
    }
  }
}

Error lookupFailed(const std::string& name, const std::string& why) {
  return Error::New("lookup " + name + ": " + why);
}

// Zero means the file gave no usable value, and c-ares then keeps its own default.
struct WaitOptions {
  int timeoutMs = 0;
  int attempts = 0;
};

// The "options timeout:N attempts:N" of a resolv.conf, as the C library
// reads them (at most 30 s and 5 attempts); c-ares 1.18 reads only the BSD
// spellings retrans: and retry:.
WaitOptions fileOptions(const std::string& path) {
  WaitOptions w;
  std::ifstream in(path);
  std::string line;
  // A file that can't be opened yields no lines and so leaves both values at zero; where an option
  // occurs twice, the later one wins.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "options") continue;
    while (words >> word) {
      // Gives 0 for another option's word as well as for a zero or negative number, and the
      // callers below ignore 0. "timeout:45" is cut to 30 and stored as 30000 ms.
      auto number = [&](std::string_view prefix, int cap) {
        if (word.rfind(prefix, 0) != 0) return 0;
        int n = std::atoi(word.c_str() + prefix.size());
        return std::clamp(n, 0, cap);
      };
      if (int n = number("timeout:", 30); n > 0) w.timeoutMs = n * 1000;
      if (int n = number("attempts:", 5); n > 0) w.attempts = n;
    }
  }
  return w;
}

// A channel that lives for one lookup. Its destruction ends whatever is
// still outstanding: the callbacks run at once with ARES_EDESTRUCTION.
class Channel {
 public:
  static Result<Channel> open(const ResolverConfig& cfg, const std::string& name) {
    // ares_library_init is not thread-safe, so first lookups on several threads must not run it at
    // once. The status is kept so that later lookups report a failed setup too.
    static std::once_flag once;
    static int initStatus = ARES_SUCCESS;
    std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
    if (initStatus != ARES_SUCCESS) return lookupFailed(name, failureText(initStatus));

    ares_options opts{};
    // c-ares reads only the option fields whose bit is in the mask, so the timeout and tries bits
    // are added only when there is a value.
    int mask = ARES_OPT_RESOLVCONF | ARES_OPT_LOOKUPS;
    if (auto t = fileOptions(cfg.resolvConf); t.timeoutMs > 0 || t.attempts > 0) {
      if (t.timeoutMs > 0) {
        opts.timeout = t.timeoutMs;
        mask |= ARES_OPT_TIMEOUTMS;
      }
      if (t.attempts > 0) {
        opts.tries = t.attempts;
        mask |= ARES_OPT_TRIES;
      }
    }
    // The options take pointers to mutable characters, hence these local copies, which must live
    // until ares_init_options has returned.
    std::string resolvConf = cfg.resolvConf;
    // "f" is the hosts file and "b" is DNS, tried in the order of the letters.
    std::string lookups = cfg.hostsFile ? "fb" : "b";
    opts.resolvconf_path = resolvConf.data();
    opts.lookups = lookups.data();
    Channel c;
    if (int st = ares_init_options(&c.ch_, &opts, mask); st != ARES_SUCCESS) {
      // Keeps the destructor from destroying a channel that was never set up.
      c.ch_ = nullptr;
      return lookupFailed(name, "reading " + cfg.resolvConf + ": " + failureText(st));
    }
    // Replaces the servers read from resolv.conf; on failure c's destructor releases the channel.
    if (!cfg.servers.empty()) {
      if (int st = ares_set_servers_ports_csv(c.ch_, cfg.servers.c_str()); st != ARES_SUCCESS) {
        return lookupFailed(name, "name servers " + cfg.servers + ": " + failureText(st));
      }
    }
    return c;
  }

  // The source is left null, so that ares_destroy runs once per channel.
  Channel(Channel&& o) noexcept : ch_(std::exchange(o.ch_, nullptr)) {}
  Channel& operator=(Channel&&) = delete;
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }
  ares_channel get() const { return ch_; }

  // Drives the channel's sockets on this thread until *finished or ctx
  // ends; returns ctx's error in the latter case.
  Error run(const Context& ctx, const bool& finished) const {
    // The flag is a reference into the answer struct and changes when c-ares calls back on this
    // thread. It can be set before the first turn, when the query call answered at once, and the
    // loop is then skipped.
    while (!finished) {
      if (Error err = ctx.err()) return err;
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // Asked anew on each turn, because c-ares opens and closes sockets while it retries or
      // changes server.
      const int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      size_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds[n++] = {socks[i], events, 0};
      }
      // Until the channel's next timer, a second at most.
      timeval tv{};
      timeval* next = ares_timeout(ch_, nullptr, &tv);
      // Microseconds are rounded up: 1500 become 2 ms. Rounded down, the wait would end just
      // before the timer and the loop would spin.
      const long long waitMs = next ? tv.tv_sec * 1000LL + (tv.tv_usec + 999) / 1000 : 1000;
      Result<int> ready =
          base::PollFds(ctx, std::span<pollfd>(fds, n), std::chrono::milliseconds(std::clamp<long long>(waitMs, 0, 1000)));
      if (!ready.ok()) return ready.error();
      for (size_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        // An error or hang-up is reported as both readable and writable, so that c-ares meets the
        // failure itself and can go on to another try.
        const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool out = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        ares_process_fd(ch_, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
      }
      // Nothing to read or write: let the channel handle its timeouts.
      if (*ready == 0) ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    return Error();
  }

 private:
  Channel() = default;
  ares_channel ch_ = nullptr;
};

// Written by onAddresses; Channel::run watches finished.
struct AddrAnswer {
  bool finished = false;
  int status = ARES_SUCCESS;
  std::vector<base::IPAddr> addrs;
};

void onAddresses(void* arg, int status, int, ares_addrinfo* res) {
  auto* a = static_cast<AddrAnswer*>(arg);
  a->finished = true;
  a->status = status;
  // A failed lookup brings no list, and the status alone tells the caller why.
  if (res == nullptr) return;
  for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    auto addr = base::IPFromSockaddr(n->ai_addr);
    // Keeps the first of equal addresses and the order of the answer. The zone is not compared, so
    // entries that differ only there count as one.
    if (addr && std::find_if(a->addrs.begin(), a->addrs.end(), [&](const base::IPAddr& seen) {
                  return seen.v4 == addr->v4 && seen.bytes == addr->bytes;
                }) == a->addrs.end()) {
      a->addrs.push_back(*addr);
    }
  }
  ares_freeaddrinfo(res);
}

struct TXTAnswer {
  bool finished = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> records;
};

// c-ares's parse of an answer message: the status and the records.
int parseTXT(const unsigned char* abuf, int alen, std::vector<std::string>* records) {
  ares_txt_ext* txt = nullptr;
  const int status = ares_parse_txt_reply_ext(abuf, alen, &txt);
  for (ares_txt_ext* p = txt; p != nullptr; p = p->next) {
    // One TXT record may consist of several strings of at most 255 bytes, and record_start marks
    // the first. A 300-byte record sent as 255 and 45 bytes thus becomes one entry.
    if (p->record_start || records->empty()) records->emplace_back();
    records->back().append(reinterpret_cast<const char*>(p->txt), p->length);
  }
  if (txt != nullptr) ares_free_data(txt);
  return status;
}

void onTXT(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* t = static_cast<TXTAnswer*>(arg);
  t->finished = true;
  t->status = status;
  // The message is parsed here because c-ares frees the buffer once the callback returns. The
  // parse's status replaces the query's, so a malformed answer fails the lookup.
  if (status == ARES_SUCCESS) t->status = parseTXT(abuf, alen, &t->records);
}

// Holds no channel between lookups, so resolv.conf is read again for each one that opens a
// channel.
class CaresResolver final : public Resolver {
 public:
  explicit CaresResolver(ResolverConfig cfg) : cfg_(std::move(cfg)) {}

  Result<std::vector<base::IPAddr>> lookupIP(const Context& ctx, const std::string& host) override {
    // A literal address needs no query and is returned even when ctx has already ended.
    if (auto literal = base::ParseIP(host)) return std::vector<base::IPAddr>{*literal};
    // The numeric forms the C library's resolver takes as an IPv4 address
    // ("127.1", "2130706433", "0x7f.1") mean that address here too, so the
    // guard judges the address they stand for.
    in_addr v4{};
    if (inet_aton(host.c_str(), &v4) != 0) {
      base::IPAddr a;
      a.v4 = true;
      // inet_aton stores network byte order, so "127.1" gives the bytes 127, 0, 0, 1.
      std::memcpy(a.bytes.data(), &v4, 4);
      return std::vector<base::IPAddr>{a};
    }
    if (Error err = ctx.err()) return Error::Wrap("lookup " + host + ": ", err);
    AddrAnswer answer;  // outlives the channel, whose end may still call back
    Result<Channel> ch = Channel::open(cfg_, host);
    if (!ch.ok()) return ch.error();
    ares_addrinfo_hints hints{};
    // Asks for IPv4 and IPv6 addresses alike.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(ch->get(), host.c_str(), nullptr, &hints, onAddresses, &answer);
    if (Error err = ch->run(ctx, answer.finished)) return Error::Wrap("lookup " + host + ": ", err);
    if (answer.status != ARES_SUCCESS) return lookupFailed(host, failureText(answer.status));
    // A success without addresses becomes an error, so a caller that gets a list can rely on a
    // first element.
    if (answer.addrs.empty()) return lookupFailed(host, "no such host");
    return std::move(answer.addrs);
  }

  Result<std::vector<std::string>> lookupTXT(const Context& ctx, const std::string& name) override {
    if (Error err = ctx.err()) return Error::Wrap("lookup " + name + ": ", err);
    // Must stay above the channel, as in lookupIP: when ctx ends early, the channel's destruction
    // still calls onTXT with this address.
    TXTAnswer answer;
    Result<Channel> ch = Channel::open(cfg_, name);
    if (!ch.ok()) return ch.error();
    ares_query(ch->get(), name.c_str(), kClassIN, kTypeTXT, onTXT, &answer);
    if (Error err = ch->run(ctx, answer.finished)) return Error::Wrap("lookup " + name + ": ", err);
    if (answer.status != ARES_SUCCESS) return lookupFailed(name, failureText(answer.status));
    return std::move(answer.records);
  }

 private:
  const ResolverConfig cfg_;
};

}  // namespace

Result<std::vector<std::string>> txtRecords(std::string_view message) {
  // A DNS message over TCP has a 16-bit length, so 65535 is the most one can hold; the bound also
  // keeps the cast to int exact.
  if (message.size() > 65535) return Error::New("malformed answer");
  std::vector<std::string> records;
  const int status = parseTXT(reinterpret_cast<const unsigned char*>(message.data()),
                              static_cast<int>(message.size()), &records);
  // No data is an empty list here, whereas lookupTXT reports the same status as "no such host".
  if (status == ARES_ENODATA) return std::vector<std::string>();
  if (status != ARES_SUCCESS) return Error::New("malformed answer");
  return records;
}

std::shared_ptr<Resolver> systemResolver() {
  // Built once, on the first call, so a later change of the environment variable has no effect.
  static const std::shared_ptr<Resolver> r = [] {
    ResolverConfig cfg;
    // A variable that is set but empty leaves the servers of resolv.conf in use.
    if (const char* servers = std::getenv(kNameserversVariable); servers != nullptr) cfg.servers = servers;
    return std::make_shared<CaresResolver>(std::move(cfg));
  }();
  return r;
}

std::shared_ptr<Resolver> newResolver(ResolverConfig config) {
  return std::make_shared<CaresResolver>(std::move(config));
}

}  // namespace orvane::net
