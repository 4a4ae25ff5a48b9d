/*
 * Runs an HTTP or HTTPS server on real sockets. The constructor listens and starts an acceptor
 * thread, which gives each connection a worker thread; the worker reads one request, records it,
 * runs the handler registered for its path and closes the connection. The threads share the
 * handlers, recorded requests and open descriptors under mu_. stop() wakes both kinds of thread
 * and joins them before closing the listener.
 */
#include "tests/atproto/test_server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/hostport.h"

namespace orvane::atproto::testing {
namespace {

namespace https = orvane::testing::https;

// A server certificate naming these DNS names and IP addresses.
TestCA::Leaf issueLeaf(const TestCA& ca, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ips) {
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  TestCA::Extensions ext = {{"basicConstraints", "critical,CA:FALSE"}, {"extendedKeyUsage", "serverAuth"}};
  if (!san.empty()) ext.emplace_back("subjectAltName", san);
  return ca.issue(dnsNames.empty() ? "server" : dnsNames[0], ext);
}

}  // namespace

std::string Request::header(std::string_view name) const {
  const std::string* value = https::findHeader(headers, name);
  return value ? *value : "";
}

Reply Reply::text(std::string body, std::string contentType) {
  Reply r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

Reply Reply::json(std::string body) { return text(std::move(body), "application/json"); }

Reply Reply::withStatus(int status) {
  Reply r;
  r.status = status;
  return r;
}

TestServer::TestServer(Options options) : options_(std::move(options)) {
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  ca_ = options_.ca ? options_.ca : std::make_shared<TestCA>();
  // The certificate also names the listening address, so clients can connect by IP. Without tls,
  // ssl_ stays null and serve() speaks plain HTTP.
  if (options_.tls) ssl_ = https::serverContext(issueLeaf(*ca_, options_.dnsNames, {options_.address}));
  https::Listener listener = https::listenAt(options_.address, options_.port);
  listenFd_ = listener.fd;
  port_ = listener.port;
  if (pipe2(wake_, O_CLOEXEC) != 0) https::fail("pipe");
  // Started last, because acceptLoop() reads the descriptors set above.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  stop();
  // Workers create their sessions from ssl_, so it is freed only after stop() has joined them.
  if (ssl_) SSL_CTX_free(ssl_);
}

void TestServer::handle(const std::string& path, Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  handlers_[path] = std::move(h);
}

std::string TestServer::hostport() const {
  return base::JoinHostPort(options_.address, std::to_string(port_));
}

std::vector<Request> TestServer::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t TestServer::connectionCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return connections_;
}

size_t TestServer::requestCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

void TestServer::stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Shutdown unblocks workers waiting on a socket; closing is left to the worker that owns the
    // descriptor.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  // Makes wake_[0] readable, which ends the acceptor's poll without a timeout.
  if (write(wake_[1], "x", 1) < 0) {
  }
  // Only the acceptor adds to workers_, so once it is joined the list can be walked without mu_,
  // which the workers need to finish.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_) t.join();
  close(listenFd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TestServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    // A connection accepted after stop() went through open_ would miss its shutdown, so it is
    // dropped here.
    if (stopping_) {
      close(fd);
      return;
    }
    open_.push_back(fd);
    ++connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ok = true;
  if (ssl_) {
    ssl = SSL_new(ssl_);
    SSL_set_fd(ssl, fd);
    ok = SSL_accept(ssl) == 1;
  }
  https::Connection c(fd, ssl);
  std::string pending;
  https::Request read;
  if (ok && https::readRequest(c, pending, &read)) {
    Request req{std::move(read.method), std::move(read.target), std::move(read.headers), std::move(read.body)};
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
      // "/a?x=1" looks up "/a"; without a query, find gives npos and the whole target is used.
      auto it = handlers_.find(req.target.substr(0, req.target.find('?')));
      // Copied so that the handler runs without mu_ and may itself call requests() or handle().
      if (it != handlers_.end()) h = it->second;
    }
    Reply reply = h ? h(req) : Reply::withStatus(404);
    if (reply.delay.count() > 0) {
      std::unique_lock<std::mutex> l(mu_);
      // stop() cuts the delay short.
      stopped_.wait_for(l, reply.delay, [this] { return stopping_; });
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (c.writeAll(head)) c.writeAll(reply.body);
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  // Erasing and closing under one lock keeps stop() from shutting down a reused descriptor number.
  std::lock_guard<std::mutex> l(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  close(fd);
}

}  // namespace orvane::atproto::testing
