/*
 * Runs an HTTP or HTTPS server inside the test program. One thread accepts connections and gives
 * each a worker, which does the TLS handshake, then reads, records and answers requests until
 * either side ends the connection. Handlers are looked up by method and path under mu_, which also
 * guards the recorded requests, the open descriptors and the stop flag, and are run with the lock
 * released. stop() shuts the sockets down to wake blocked threads, then joins the acceptor before
 * the workers. BaoTestServer adds canned login and secret-read handlers on top.
 */
#include "tests/support/test_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/base/hostport.h"
#include "internal/base/strings.h"

namespace orvane::testing {
namespace {

struct FreeSSL {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A server certificate naming these DNS names and the address, with the
// extensions that OpenBao's own certificates carry.
TestCA::Leaf issueLeaf(const TestCA& ca, const std::vector<std::string>& dnsNames, const std::string& ip) {
  std::string san;
  for (const auto& n : dnsNames) san += "DNS:" + n + ",";
  san += "IP:" + ip;
  return ca.issue(dnsNames.empty() ? ip : dnsNames[0], {{"basicConstraints", "critical,CA:FALSE"},
                                                        {"keyUsage", "critical,digitalSignature"},
                                                        {"extendedKeyUsage", "serverAuth"},
                                                        {"subjectAltName", san},
                                                        {"subjectKeyIdentifier", "hash"},
                                                        {"authorityKeyIdentifier", "keyid:always"}});
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// ---- Requests and responses ----

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
  // The value is copied, so the result does not depend on the request staying alive.
  const std::string* value = https::findHeader(headers, name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

HTTPResponse HTTPResponse::json(int status, std::string body) {
  return {status, std::move(body), {{"Content-Type", "application/json"}}};
}

HTTPResponse HTTPResponse::text(std::string body, std::string contentType) {
  return {200, std::move(body), {{"Content-Type", std::move(contentType)}}};
}

HTTPResponse HTTPResponse::redirect(int status, std::string location) {
  return {status, "", {{"Location", std::move(location)}}};
}

HTTPResponse HTTPResponse::withStatus(int status) { return {status, "", {}}; }

// ---- Server ----

TestServer::TestServer(Options options) : options_(std::move(options)) {
  // A client that hangs up while we write must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // A CA passed in lets several servers share one root; otherwise this server makes its own.
  ca_ = options_.ca ? options_.ca : std::make_shared<TestCA>();
  if (options_.tls) {
    const TestCA::Leaf leaf = issueLeaf(*ca_, options_.dnsNames, options_.address);
    certPEM_ = leaf.certPEM;
    ssl_ = https::serverContext(leaf, options_.minTLSVersion);
  }
  https::Listener listener = https::listenAt(options_.address, options_.port);
  listenFd_ = listener.fd;
  port_ = listener.port;
  // Started last, because the thread uses the socket and TLS context set above. The socket is
  // already listening, so clients that connect before the thread runs wait in the queue.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The context is freed after stop() has joined the workers, as they create their SSL objects from
// it.
TestServer::~TestServer() {
  stop();
  if (ssl_) SSL_CTX_free(ssl_);
}

std::string TestServer::hostport() const { return base::JoinHostPort(options_.address, std::to_string(port_)); }

std::string TestServer::address() const { return (options_.tls ? "https://" : "http://") + hostport(); }

// Registering the same method and path again replaces the handler, also while the server runs. An
// empty method matches any method that has no handler of its own.
void TestServer::handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_[{method, path}] = std::move(h);
}

void TestServer::handleRaw(const std::string& method, const std::string& path, RawHandler h) {
  std::lock_guard<std::mutex> lk(mu_);
  rawHandlers_[{method, path}] = std::move(h);
}

void TestServer::handleOtherPaths(Handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  otherPaths_ = std::move(h);
}

std::vector<HTTPRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

size_t TestServer::requestCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_.size();
}

// Counted when accepted, so a connection whose TLS handshake fails is included.
size_t TestServer::connectionCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<size_t>(accepted_);
}

// The predicate makes a wait that begins after stop() return at once, and ignores spurious
// wakeups.
void TestServer::waitForStop(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  stopped_.wait_for(lk, d, [this] { return stopping_; });
}

// Shuts down but does not close: the worker's read ends, and serve() then closes the descriptor.
// New connections are still accepted.
void TestServer::dropConnections() {
  std::lock_guard<std::mutex> lk(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

// A repeated call, such as the destructor's after an explicit stop(), returns at once. It must not
// be called from a handler, as that worker would have to join itself.
void TestServer::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes the blocked accept and every blocked read.
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Cuts short the answers being delayed in waitForStop(), which the joins below would otherwise
  // sit out.
  stopped_.notify_all();
  // The lock is released by now, as the acceptor and the workers need it to finish.
  acceptor_.join();
  // The acceptor has ended, so no worker is added any more.
  for (std::thread& t : workers_) t.join();
  ::close(listenFd_);
}

void TestServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lk(mu_);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The lock is held from this check until the descriptor is in open_. So either stop() came
    // first and the connection is closed here, or stop() finds it in open_ and shuts it down.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Answers go out at once, as Go's servers send them; otherwise a small
    // answer after the session tickets waits for the client's delayed ack.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_.insert(fd);
    // The number is taken here under the lock, not in the new thread, so connections count from 1
    // in the order they were accepted.
    workers_.emplace_back([this, fd, connection = ++accepted_] { serve(fd, connection); });
  }
}

void TestServer::serve(int fd, int connection) {
  std::unique_ptr<SSL, FreeSSL> ssl;
  bool ok = true;
  // The handshake runs on the worker, so a slow client does not hold up the acceptor.
  if (ssl_) {
    ssl.reset(SSL_new(ssl_));
    ok = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
  }
  if (ok) {
    https::Connection conn(fd, ssl.get());
    bool notify = true;
    answer(connection, conn, &notify);
    // SSL_shutdown tells the client that the stream ended on purpose. It is skipped when a raw
    // handler asked for an end without that notice.
    if (ssl && notify) SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  // SSL_set_fd leaves the descriptor to its caller, so freeing the SSL does not close it.
  ssl.reset();
  std::lock_guard<std::mutex> lk(mu_);
  // Erased and closed under one lock: otherwise stop() or dropConnections() could shut down a
  // number that the system had already given to another file.
  open_.erase(fd);
  ::close(fd);
}

void TestServer::answer(int connection, https::Connection& conn, bool* notify) {
  // Lives as long as the connection, so that requests sent back to back are not lost between
  // rounds.
  std::string pending;
  // Each round starts with an empty Request because readRequest() appends to its headers.
  for (https::Request read; https::readRequest(conn, pending, &read); read = https::Request()) {
    HTTPRequest req{std::move(read.method), std::move(read.target), std::move(read.headers),
                    std::move(read.body), connection};
    RawHandler raw;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Recorded before the answer goes out, so a client that has its answer can already be found
      // in requests().
      requests_.push_back(req);
      // The exact method is tried first, then the empty one that stands for any. The handler is
      // copied out and runs without the lock, so it may call the server's own methods.
      for (const std::string& method : {req.method, std::string()}) {
        auto it = rawHandlers_.find({method, req.path()});
        if (it != rawHandlers_.end()) {
          raw = it->second;
          break;
        }
      }
    }
    if (raw) {
      // A raw handler writes its own answer, or none, and its result decides what becomes of the
      // connection.
      const RawEnd end = raw(req, conn);
      if (end == RawEnd::KeepOpen) continue;
      *notify = end == RawEnd::Close;
      return;
    }
    // Either side may ask for the connection to end with this answer.
    const std::optional<std::string> asked = req.header("Connection");
    bool last = !options_.keepAlive || (asked && base::EqualFoldASCII(*asked, "close"));
    Handler h = handlerFor(req);
    HTTPResponse resp = h ? h(req) : options_.notFound;
    // Ends early when the server stops.
    if (resp.delay.count() > 0) waitForStop(resp.delay);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    bool said = false;  // the handler's own Connection: close
    for (const auto& [k, v] : resp.headers) {
      out += k + ": " + v + "\r\n";
      said = said || (base::EqualFoldASCII(k, "Connection") && base::EqualFoldASCII(v, "close"));
    }
    // The length tells the client where the body ends on a connection that stays open.
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    // The header is added just when the handler did not set it, so it is not sent twice. The
    // handler's own one also ends the connection.
    if (last && !said) out += "Connection: close\r\n";
    last = last || said;
    out += "\r\n" + resp.body;
    if (!conn.writeAll(out) || last) return;
  }
}

// Returns a copy, so the caller runs it without the lock. The result may be empty, and answer()
// then sends options_.notFound.
Handler TestServer::handlerFor(const HTTPRequest& req) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const std::string& method : {req.method, std::string()}) {
    auto it = handlers_.find({method, req.path()});
    if (it != handlers_.end()) return it->second;
  }
  return otherPaths_;
}

// ---- OpenBao ----

BaoTestServer::BaoTestServer(std::shared_ptr<const TestCA> ca)
    : TestServer({.ca = std::move(ca),
                  .minTLSVersion = TLS1_2_VERSION,
                  .keepAlive = true,
                  .notFound = HTTPResponse::json(404, R"({"errors":[]})")}) {}

void BaoTestServer::handleJWTLogin(const std::string& mount, const std::string& role, const std::string& jwt,
                                   const std::string& token) {
  // Captured by value, as the handler runs on worker threads after this method has returned.
  handle("POST", "/v1/auth/" + mount + "/login", [=](const HTTPRequest& req) {
    // Exceptions are off, so malformed JSON yields a value that is not an object and gets the 403.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && body.value("jwt", "") == jwt && body.value("role", "") == role) {
      nlohmann::json answer = {
          {"auth", {{"client_token", token}, {"policies", {"default"}}, {"renewable", true}}}};
      return HTTPResponse::json(200, answer.dump());
    }
    return HTTPResponse::json(403, R"({"errors":["permission denied"]})");
  });
}

// entry is pasted in unquoted and must itself be JSON, such as {"k":"v"}.
void BaoTestServer::handleKV2Read(const std::string& mount, const std::string& path, const std::string& entry,
                                  const std::string& token) {
  handle("GET", "/v1/" + mount + "/data/" + path, [=](const HTTPRequest& req) {
    // A missing header compares unequal to any token, even an empty one, and is refused.
    if (req.header("X-Vault-Token") != token) {
      return HTTPResponse::json(403, R"({"errors":["permission denied"]})");
    }
    return HTTPResponse::json(
        200, R"({"request_id":"r1","data":{"data":)" + entry +
                 R"(,"metadata":{"created_time":"2025-01-02T03:04:05Z","version":1}}})");
  });
}

}  // namespace orvane::testing
