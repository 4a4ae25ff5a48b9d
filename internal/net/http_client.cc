#include "internal/net/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/hostport.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/net/answer_parser.h"
#include "internal/net/request_head.h"

namespace orvane::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::Context;
using base::Error;
using base::Result;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kIdleLimit = std::chrono::seconds(90);
constexpr size_t kMaxIdlePerOrigin = 4;
// Interim (1xx) answers accepted before the final one, as Go's client.
constexpr int kMaxInterim = 5;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The URL as messages show it: a password in it is masked.
std::string shown(const URL& u) {
  const std::string text = u.String();
  if (!u.user || !u.user->password) return text;
  URL bare;
  bare.user = u.user;
  std::string userinfo = bare.String();  // "//user:pass@"
  userinfo = userinfo.substr(2);
  const size_t at = text.find(userinfo);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + u.user->username + ":***@" + text.substr(at + userinfo.size());
}

std::string defaultPort(const URL& u) {
  std::string port = u.port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

// scheme://host:port with the host in lower case: where the token may go.
std::string originKey(const URL& u) { return u.scheme + "://" + base::JoinHostPort(lower(u.hostname()), defaultPort(u)); }

bool redirects(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One connection with the event loop that drives it. The loop runs only on
// the thread of the request that holds the connection.
struct Conn {
  asio::io_context io{1};
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  // What was read and not yet parsed: a head, a chunk's size line, a
  // trailer. Never more than the head limit, whatever a server sends.
  boost::beast::flat_buffer buffer{kMaxHeadBytes};
  std::string origin;
  base::Clock::time_point idleSince;
  bool aborted = false;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  // Ends every operation at once; the connection is not used again.
  void abort() {
    aborted = true;
    error_code ignored;
    socket().close(ignored);
  }

  // An idle connection that the server closed (or sent something on) is
  // readable; it is of no use for a new request, and neither is one with
  // bytes read past its last answer: they would be taken as the next one's.
  bool stillOpen() {
    if (aborted || !socket().is_open() || buffer.size() != 0) return false;
    pollfd p{socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Runs the loop until the operation that start() begins has completed,
  // or the context ends (which closes the connection).
  template <class Start>
  error_code await(const Context& ctx, Start start) {
    bool done = false;
    error_code result;
    start([&](error_code ec, std::size_t = 0) {
      result = ec;
      done = true;
    });
    // The context may end on another thread at any moment, also while this
    // returns: the waker hands the abort to this loop only while it runs.
    struct Waker {
      std::mutex mu;
      Conn* target;
    };
    auto w = std::make_shared<Waker>();
    w->target = this;
    {
      Context::Registration reg = ctx.onDone([w] {
        std::lock_guard<std::mutex> lock(w->mu);
        if (w->target != nullptr) asio::post(w->target->io, [t = w->target] { t->abort(); });
      });
      // Also when a handler throws out of the loop.
      struct Detach {
        Context::Registration& reg;
        Waker& w;
        ~Detach() {
          reg.reset();
          std::lock_guard<std::mutex> lock(w.mu);
          w.target = nullptr;
        }
      } detach{reg, *w};
      io.restart();
      while (!done && io.run_one() > 0) {
      }
    }
    io.restart();
    io.poll();  // an abort posted before the waker was cleared
    return result;
  }
};

std::string tlsFailure(Conn& c, const error_code& ec) {
  if (c.tls) {
    long verify = SSL_get_verify_result(c.tls->native_handle());
    if (verify != X509_V_OK) {
      return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
    }
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "tls: the server closed the connection";
  return "tls: " + lowerFirst(ec.message());
}

// Why an answer's head could not be read; gotSome: part of it arrived. A
// TLS peer that closes without close_notify ends the stream as plainly.
std::string headFailure(const error_code& ec, bool gotSome) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return "net/http: server response headers exceeded " + std::to_string(kMaxHeadBytes) + " bytes; aborted";
  }
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
    return gotSome ? "unexpected EOF" : "EOF";
  }
  if (ec == http::error::partial_message) return "unexpected EOF";
  return lowerFirst(ec.message());
}

// Why a body could not be read to its end.
std::string bodyFailure(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  // Only a chunk's size line or the trailer stays in the buffer.
  if (ec == http::error::buffer_overflow) {
    return "chunk header or trailer larger than " + std::to_string(kMaxHeadBytes) + " bytes";
  }
  return lowerFirst(ec.message());
}

// One request and its answer on one connection.
struct RoundTrip {
  enum class Failed { No, BeforeAnswer, InBody };
  HTTPResponse response;
  Failed failed = Failed::No;
  Error err;
  bool gotSome = false;   // part of an answer arrived
  bool reusable = false;  // the body was read and the connection may carry another request
};

}  // namespace

struct HTTPClient::State {
  ClientOptions opts;
  std::once_flag tlsOnce;
  std::unique_ptr<asio::ssl::context> tlsContext;
  Error tlsErr;

  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;

  // The TLS context, made on first use: the system roots are found only
  // when a request needs them.
  Result<asio::ssl::context*> sslContext() {
    std::call_once(tlsOnce, [this] {
      CertPool roots = opts.roots;
      if (!roots) {
        Result<CertPool> system = systemRoots();
        if (!system.ok()) {
          tlsErr = system.error();
          return;
        }
        roots = *system;
      }
      auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      SSL_CTX* native = ctx->native_handle();
      SSL_CTX_set1_cert_store(native, roots.get());
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
      // Every certificate of the pool is a trust anchor, as in Go's
      // crypto/x509: an intermediate, or the server's own certificate (a
      // pin), not only a self-signed root.
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(native), X509_V_FLAG_PARTIAL_CHAIN);
      if (opts.minTLS12) SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
      tlsContext = std::move(ctx);
    });
    if (tlsErr) return tlsErr;
    return tlsContext.get();
  }

  std::unique_ptr<Conn> takeIdle(const std::string& origin) {
    std::lock_guard<std::mutex> lock(mu);
    const auto now = base::Clock::now();
    std::unique_ptr<Conn> found;
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - (*it)->idleSince > kIdleLimit) {
        it = idle.erase(it);
      } else if (!found && (*it)->origin == origin) {
        found = std::move(*it);
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    return found;
  }

  void giveBack(std::unique_ptr<Conn> c) {
    std::lock_guard<std::mutex> lock(mu);
    size_t same = 0;
    for (const auto& i : idle) same += i->origin == c->origin;
    if (same >= kMaxIdlePerOrigin) return;
    c->idleSince = base::Clock::now();
    idle.push_back(std::move(c));
  }

  // A new connection to the URL's host, TLS set up for https.
  Result<std::unique_ptr<Conn>> connect(const Context& ctx, const URL& url) {
    const std::string host = url.hostname();
    const std::string port = defaultPort(url);
    Result<DialedConn> dialed = opts.dial ? opts.dial(ctx, host, port)
                                          : dialHost(ctx, *systemResolver(), host, port);
    if (!dialed.ok()) return dialed.error();

    auto c = std::make_unique<Conn>();
    c->origin = originKey(url);
    const bool v4 = dialed->peer().v4;
    const int fd = dialed->release();
    error_code ec;
    if (url.scheme == "https") {
      Result<asio::ssl::context*> sslctx = sslContext();
      if (!sslctx.ok()) {
        ::close(fd);
        return sslctx.error();
      }
      c->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(c->io, **sslctx);
      c->tls->next_layer().assign(v4 ? tcp::v4() : tcp::v6(), fd, ec);
    } else {
      c->plain = std::make_unique<tcp::socket>(c->io);
      c->plain->assign(v4 ? tcp::v4() : tcp::v6(), fd, ec);
    }
    if (ec) {
      ::close(fd);
      return Error::New(lowerFirst(ec.message()));
    }
    if (!c->tls) return c;

    // The certificate must name the URL's host: a DNS name, or an IP
    // address entry for a literal.
    SSL* ssl = c->tls->native_handle();
    std::string name = host;
    if (size_t pct = name.find('%'); pct != std::string::npos) name.resize(pct);
    if (base::ParseIP(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, name.c_str());
    }
    ec = c->await(ctx, [&](auto handler) {
      c->tls->async_handshake(asio::ssl::stream_base::client,
                              [handler](error_code e) mutable { handler(e); });
    });
    if (Error err = ctx.err()) return err;
    if (ec) return Error::New(tlsFailure(*c, ec));
    return c;
  }

  // Sends head and req's body, then reads the final answer: its head, and
  // its body unless it is a redirect that will be followed. onHead sees the
  // final head before the body is read.
  template <class Stream>
  void exchangeOn(Stream& stream, Conn& c, const Context& ctx, const HTTPRequest& req, const std::string& head,
                  bool follow, const BodySink& sink, const HeadCheck& onHead, RoundTrip& rt) {
    auto fail = [&](RoundTrip::Failed where, const Error& err) {
      rt.failed = where;
      rt.err = err;
    };
    const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(req.body)};
    error_code ec = c.await(ctx, [&](auto handler) { asio::async_write(stream, out, handler); });
    if (Error err = ctx.err()) return fail(RoundTrip::Failed::BeforeAnswer, err);
    if (ec) return fail(RoundTrip::Failed::BeforeAnswer, Error::New(headFailure(ec, false)));

    // Interim answers (1xx) may come first; each is read and dropped.
    std::optional<AnswerParser> parser;
    for (int interim = 0;; ++interim) {
      rt.response = HTTPResponse();
      parser.emplace(rt.response, &sink, opts.bodyLimit, req.method == "HEAD");
      parser->header_limit(kMaxHeadBytes);
      ec = c.await(ctx, [&](auto handler) { http::async_read_header(stream, c.buffer, *parser, handler); });
      rt.gotSome = rt.gotSome || parser->got_some();
      if (Error err = ctx.err()) return fail(RoundTrip::Failed::BeforeAnswer, err);
      if (ec) return fail(RoundTrip::Failed::BeforeAnswer, Error::New(headFailure(ec, parser->got_some())));
      const int status = rt.response.status;
      if (status < 100 || status > 199) break;
      // No request here asks for another protocol.
      if (status == 101) {
        return fail(RoundTrip::Failed::BeforeAnswer, Error::New("net/http: unexpected 101 Switching Protocols answer"));
      }
      if (interim >= kMaxInterim) {
        return fail(RoundTrip::Failed::BeforeAnswer, Error::New("net/http: too many 1xx informational responses"));
      }
    }
    // The body of a redirect that is followed is of no use; the connection
    // goes with it.
    if (follow && redirects(rt.response.status) && !rt.response.header("Location").empty()) return;
    if (onHead) {
      if (Error err = onHead(rt.response)) return fail(RoundTrip::Failed::InBody, err);
    }

    if (!parser->is_done()) {
      ec = c.await(ctx, [&](auto handler) { http::async_read(stream, c.buffer, *parser, handler); });
      // A body without a length ends with the connection, and a TLS peer
      // may end it without close_notify: Go reads such a body as complete.
      // One with a length or chunks that stops short stays an error.
      if (ec == asio::ssl::error::stream_truncated && parser->need_eof() && !parser->is_done()) {
        ec = {};
        parser->put_eof(ec);
      }
      if (Error err = parser->stopped()) return fail(RoundTrip::Failed::InBody, err);
      auto bodyError = [&](const Error& err) {
        fail(RoundTrip::Failed::InBody, Error::WithDetail(err.message(), std::make_shared<BodyReadError>(), err));
      };
      if (Error err = ctx.err()) return bodyError(err);
      if (ec) return bodyError(Error::New(bodyFailure(ec)));
    }
    // Bytes past the answer's end were not asked for: the connection goes.
    rt.reusable = parser->keep_alive() && c.buffer.size() == 0;
  }

  // One request of a chain: over an idle connection when there is one
  // (again over a new one when the old one turns out closed), else a new one.
  RoundTrip once(const Context& ctx, const HTTPRequest& req, const std::string& head, const BodySink& sink,
                 const HeadCheck& onHead) {
    const std::string origin = originKey(req.url);
    std::unique_ptr<Conn> c;
    if (opts.reuseConnections) {
      while ((c = takeIdle(origin)) && !c->stillOpen()) {
      }
    }
    for (int attempt = 0;; ++attempt) {
      const bool reused = c != nullptr;
      if (!c) {
        Result<std::unique_ptr<Conn>> fresh = connect(ctx, req.url);
        if (!fresh.ok()) {
          RoundTrip rt;
          rt.failed = RoundTrip::Failed::BeforeAnswer;
          rt.err = fresh.error();
          return rt;
        }
        c = std::move(*fresh);
      }
      RoundTrip rt;
      const bool follow = opts.maxRequests > 1;
      try {
        if (c->tls) {
          exchangeOn(*c->tls, *c, ctx, req, head, follow, sink, onHead, rt);
        } else {
          exchangeOn(*c->plain, *c, ctx, req, head, follow, sink, onHead, rt);
        }
      } catch (const std::exception& e) {
        // A library or a sink that throws (memory, most likely): the
        // exchange ends here and the connection with it.
        const bool inBody = rt.response.status != 0;
        rt = RoundTrip();
        rt.failed = inBody ? RoundTrip::Failed::InBody : RoundTrip::Failed::BeforeAnswer;
        rt.err = Error::New(std::string("net/http: ") + e.what());
        return rt;
      }
      // A kept connection the server had closed in the meantime: the
      // request never reached it, so it is sent again on a new one.
      if (reused && attempt == 0 && rt.failed == RoundTrip::Failed::BeforeAnswer && !rt.gotSome &&
          !ctx.done()) {
        c.reset();
        continue;
      }
      if (opts.reuseConnections && rt.failed == RoundTrip::Failed::No && rt.reusable && !c->aborted) {
        giveBack(std::move(c));
      }
      return rt;
    }
  }

  Result<HTTPResponse> send(const Context& parent, const HTTPRequest& req, const BodySink& sink,
                            const HeadCheck& onHead);
};

std::string HTTPResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::string methodWord(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + lower(method.substr(1));
}

HTTPClient::HTTPClient(ClientOptions options) : s_(std::make_shared<State>()) { s_->opts = std::move(options); }

HTTPClient::~HTTPClient() = default;

Result<HTTPResponse> HTTPClient::send(const Context& parent, const HTTPRequest& req, const BodySink& sink,
                                      const HeadCheck& onHead) const {
  try {
    return s_->send(parent, req, sink, onHead);
  } catch (const std::exception& e) {
    // Nothing thrown below leaves the client.
    return Error::New(methodWord(req.method) + " " + base::Quote(shown(req.url)) + ": net/http: " + e.what());
  }
}

Result<HTTPResponse> HTTPClient::State::send(const Context& parent, const HTTPRequest& req, const BodySink& sink,
                                             const HeadCheck& onHead) {
  std::optional<base::ScopedContext> limited;
  if (opts.timeout) limited.emplace(base::WithTimeout(parent, *opts.timeout));
  const Context& ctx = limited ? limited->ctx() : parent;

  const std::string op = methodWord(req.method);
  // The client's own limit, not the caller's, ended the exchange.
  auto ownLimit = [&](const Error& err) {
    return err.Is(base::ErrDeadlineExceeded) && opts.timeout && !parent.done();
  };
  auto failed = [&](const URL& url, const Error& why, const char* when) {
    std::string text = op + " " + base::Quote(shown(url)) + ": " + why.message();
    if (ownLimit(why)) text += std::string(" (Client.Timeout exceeded while ") + when + ")";
    return Error::Wrapped(text, why);
  };

  HTTPRequest hop = req;
  const std::string home = originKey(req.url);
  bool atHome = true;
  for (int sent = 1;; ++sent) {
    if (Error err = ctx.err()) return failed(hop.url, err, "awaiting headers");
    if (hop.url.scheme != "http" && hop.url.scheme != "https") {
      return failed(hop.url, Error::New("unsupported protocol scheme " + base::Quote(hop.url.scheme)),
                    "awaiting headers");
    }
    if (originKey(hop.url) != home) atHome = false;
    Result<std::string> head = requestHead(hop, atHome);
    if (!head.ok()) return failed(hop.url, head.error(), "awaiting headers");
    RoundTrip rt = once(ctx, hop, *head, sink, onHead);
    if (rt.failed == RoundTrip::Failed::BeforeAnswer) return failed(hop.url, rt.err, "awaiting headers");
    if (rt.failed == RoundTrip::Failed::InBody) {
      if (rt.err.As<BodyReadError>() != nullptr && ownLimit(rt.err)) {
        return Error::WithDetail(rt.err.message() + " (Client.Timeout or context cancellation while reading body)",
                                 std::make_shared<BodyReadError>(), rt.err);
      }
      return rt.err;
    }
    const std::string location = rt.response.header("Location");
    if (opts.maxRequests <= 1 || !redirects(rt.response.status) || location.empty()) return std::move(rt.response);

    Result<URL> ref = parseURL(location);
    if (!ref.ok()) {
      return failed(hop.url, Error::New("failed to parse Location header " + base::Quote(location) + ": " +
                                        ref.error().message()),
                    "awaiting headers");
    }
    if (sent >= opts.maxRequests) {
      return Error::New(op + " " + base::Quote(location) + ": stopped after " +
                        std::to_string(opts.maxRequests) + " redirects");
    }
    // 301, 302 and 303 turn a request with a body into a plain GET; 307 and
    // 308 send the same request again.
    if (rt.response.status != 307 && rt.response.status != 308 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      std::erase_if(hop.headers, [](const auto& h) {
        return base::EqualFoldASCII(h.first, "Content-Type") || base::EqualFoldASCII(h.first, "Content-Length");
      });
    }
    hop.url = resolveReference(hop.url, *ref);
  }
}

}  // namespace orvane::net
