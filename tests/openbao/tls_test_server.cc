/*
 * Serves HTTPS on loopback and answers each request through a handler looked up by method and
 * path. One thread accepts; each connection gets a worker that does the handshake, then reads,
 * records and answers requests in a loop. A raw handler writes its own bytes, while an ordinary
 * one returns a response that the loop turns into HTTP text. One mutex guards the handler maps,
 * request log, open sockets and stop flag, and handlers run without it. Stopping shuts the sockets
 * down to wake blocked threads, then joins them.
 */
#include "tests/openbao/tls_test_server.h"
#include "internal/base/strings.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace orvane::testing {
namespace {


// SSL_set_fd does not hand over the socket, so freeing the SSL object leaves the descriptor for
// serve to close.
struct FreeSSL {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A server certificate for this IP address, with the extensions that
// OpenBao's own certificates carry.
TestCA::Leaf issueLeaf(const TestCA& ca, const std::string& ip) {
  return ca.issue(ip, {{"basicConstraints", "critical,CA:FALSE"},
                       {"keyUsage", "critical,digitalSignature"},
                       {"extendedKeyUsage", "serverAuth"},
                       {"subjectAltName", "IP:" + ip},
                       {"subjectKeyIdentifier", "hash"},
                       {"authorityKeyIdentifier", "keyid:always"}});
}

// A status outside the list still gets a well-formed line: 418 is sent as "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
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
  const std::string* value = https::findHeader(headers, name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

HTTPResponse HTTPResponse::json(int status, std::string body) {
  return {status, std::move(body), {{"Content-Type", "application/json"}}};
}

HTTPResponse HTTPResponse::redirect(int status, std::string location) {
  return {status, "", {{"Location", std::move(location)}}};
}

// ---- Server ----

TLSTestServer::TLSTestServer(std::shared_ptr<const TestCA> ca) : ca_(std::move(ca)) {
  // A client that hangs up while we write must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);

  const TestCA::Leaf leaf = issueLeaf(*ca_, "127.0.0.1");
  certPEM_ = leaf.certPEM;
  ssl_ = https::serverContext(leaf, TLS1_2_VERSION);
  https::Listener listener = https::listenAt("127.0.0.1", 0);
  listenFd_ = listener.fd;
  port_ = listener.port;
  // Started last, because the loop uses the listening socket and the TLS context set above.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Workers create their sessions from ssl_, so it is released only after stop has joined them.
TLSTestServer::~TLSTestServer() {
  stop();
  SSL_CTX_free(ssl_);
}

std::string TLSTestServer::address() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TLSTestServer::handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_[{method, path}] = std::move(h);
}

// serve looks here first, so a raw handler wins over an ordinary one registered for the same
// method and path.
void TLSTestServer::handleRaw(const std::string& method, const std::string& path, RawHandler h) {
  std::lock_guard<std::mutex> lk(mu_);
  rawHandlers_[{method, path}] = std::move(h);
}

void TLSTestServer::handleJWTLogin(const std::string& mount, const std::string& role,
                                   const std::string& jwt, const std::string& token) {
  handle("POST", "/v1/auth/" + mount + "/login", [=](const HTTPRequest& req) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is no object and
    // so ends in the 403.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && body.value("jwt", "") == jwt && body.value("role", "") == role) {
      nlohmann::json answer = {
          {"auth", {{"client_token", token}, {"policies", {"default"}}, {"renewable", true}}}};
      return HTTPResponse::json(200, answer.dump());
    }
    return HTTPResponse::json(403, R"({"errors":["permission denied"]})");
  });
}

void TLSTestServer::handleKV2Read(const std::string& mount, const std::string& path,
                                  const std::string& entry, const std::string& token) {
  handle("GET", "/v1/" + mount + "/data/" + path, [=](const HTTPRequest& req) {
    // A missing header is an empty optional, which differs from every string, so it gets the 403
    // even if token is "".
    if (req.header("X-Vault-Token") != token) {
      return HTTPResponse::json(403, R"({"errors":["permission denied"]})");
    }
    // entry is pasted in as JSON text, not quoted: {"a":1} gives
    // "data":{"data":{"a":1},"metadata":...}. The caller must pass a complete JSON value.
    return HTTPResponse::json(
        200, R"({"request_id":"r1","data":{"data":)" + entry +
                 R"(,"metadata":{"created_time":"2025-01-02T03:04:05Z","version":1}}})");
  });
}

std::vector<HTTPRequest> TLSTestServer::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

void TLSTestServer::waitForStop(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  // The wait releases mu_, so other connections go on. The flag stays set after a stop, so a late
  // caller returns at once.
  stopped_.wait_for(lk, d, [this] { return stopping_; });
}

void TLSTestServer::dropConnections() {
  std::lock_guard<std::mutex> lk(mu_);
  // Only shut down, not closed: the worker still uses the descriptor, and closes it itself once
  // its read or write fails.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TLSTestServer::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Makes the destructor's call after an explicit stop harmless, as a thread can be joined just
    // once.
    if (stopping_) return;
    stopping_ = true;
    // Wakes the blocked accept and every blocked read.
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  // mu_ must be free here, since the acceptor and the workers take it on their way out. A handler
  // must not call stop, which would join its own thread.
  acceptor_.join();
  // The acceptor has ended, so no worker is added any more.
  for (std::thread& t : workers_) t.join();
  ::close(listenFd_);
}

void TLSTestServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lk(mu_);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // This connection came in during the stop and is not in open_, so nobody else would end it.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Answers go out at once, as Go's servers send them; otherwise a small
    // answer after the session tickets waits for the client's delayed ack.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_.insert(fd);
    // The number is taken here, under the lock, and not in the new thread, so numbers follow the
    // order of acceptance.
    workers_.emplace_back([this, fd, connection = ++accepted_] { serve(fd, connection); });
  }
}

void TLSTestServer::serve(int fd, int connection) {
  std::unique_ptr<SSL, FreeSSL> ssl(SSL_new(ssl_));
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
    https::Connection conn(fd, ssl.get());
    std::string pending;
    bool notify = true;
    for (https::Request read; https::readRequest(conn, pending, &read); read = https::Request()) {
      HTTPRequest req{std::move(read.method), std::move(read.target), std::move(read.headers),
                      std::move(read.body), connection};
      RawHandler raw;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Recorded before any handler runs, so requests() also shows those that hang or get a 404.
        requests_.push_back(req);
        auto it = rawHandlers_.find({req.method, req.path()});
        // Copied so that it can run without mu_: a handler may block, or call methods that take
        // the lock.
        if (it != rawHandlers_.end()) raw = it->second;
      }
      if (raw) {
        const RawEnd end = raw(req, conn);
        if (end == RawEnd::KeepOpen) continue;
        notify = end == RawEnd::Close;
        break;
      }
      // Either side may ask for the connection to end with this answer.
      const std::optional<std::string> asked = req.header("Connection");
      bool last = asked && base::EqualFoldASCII(*asked, "close");
      HTTPResponse resp = dispatch(req);
      std::string out =
          "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
      bool said = false;  // the handler's own Connection: close
      for (const auto& [k, v] : resp.headers) {
        out += k + ": " + v + "\r\n";
        // A handler's own close header ends the connection too, but must not be written a second
        // time below.
        said = said || (base::EqualFoldASCII(k, "Connection") && base::EqualFoldASCII(v, "close"));
      }
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      if (last && !said) out += "Connection: close\r\n";
      last = last || said;
      out += "\r\n" + resp.body;
      if (!conn.writeAll(out) || last) break;
    }
    if (notify) SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  ssl.reset();
  std::lock_guard<std::mutex> lk(mu_);
  // Erased and closed under one lock, so that stop and dropConnections never shut down a number
  // the system has already given to another socket.
  open_.erase(fd);
  ::close(fd);
}

HTTPResponse TLSTestServer::dispatch(const HTTPRequest& req) {
  Handler h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The lookup drops the query: "/v1/x?list=true" finds the handler for "/v1/x".
    auto it = handlers_.find({req.method, req.path()});
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) return HTTPResponse::json(404, R"({"errors":[]})");
  return h(req);
}

}  // namespace orvane::testing
