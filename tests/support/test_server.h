// A small real HTTP or HTTPS server for tests: a certificate authority made
// at run time (or handed in), a server certificate for the address it
// listens on and chosen DNS names, one thread per connection, handlers
// chosen by method and path. It records every request it reads, and over
// which connection, so that tests can check what a client really sent.
//
// By default each connection carries one request and is closed after the
// answer; with keepAlive it stays open for further requests until the
// client closes it or asks for the close, as OpenBao's does. Failures to
// start abort the test program: a test server that cannot start leaves
// nothing sensible to test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_https.h"

namespace orvane::testing {

using Header = std::pair<std::string, std::string>;

struct HTTPRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<Header> headers;
  std::string body;
  // The connection it came over: 1 for the first the server accepted.
  int connection = 0;

  // The target without its query.
  std::string path() const { return target.substr(0, target.find('?')); }
  // The first value of a header; the name is matched case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct HTTPResponse {
  int status = 200;
  std::string body;
  std::vector<Header> headers;
  // Waits this long (or until the server stops) before answering.
  std::chrono::milliseconds delay{0};

  static HTTPResponse json(int status, std::string body);
  static HTTPResponse json(std::string body) { return json(200, std::move(body)); }
  static HTTPResponse text(std::string body, std::string contentType = "text/plain");
  static HTTPResponse redirect(int status, std::string location);
  static HTTPResponse withStatus(int status);
};

using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

// How a raw handler leaves the connection once it has written.
enum class RawEnd { KeepOpen, Close, CloseWithoutNotify };
// Writes the answer itself, byte for byte: for answers that break HTTP's
// rules, or end the connection in their own way.
using RawHandler = std::function<RawEnd(const HTTPRequest&, https::Connection&)>;

class TestServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // where to listen
    int port = 0;                        // 0: any free port
    bool tls = true;
    std::vector<std::string> dnsNames = {};      // in the certificate, beside the address
    std::shared_ptr<const TestCA> ca = nullptr;  // made when null
    int minTLSVersion = 0;                       // 0: OpenSSL's default
    bool keepAlive = false;
    // The answer for a path without a handler.
    HTTPResponse notFound = HTTPResponse::withStatus(404);
  };
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers method + path (the query is ignored); an empty method stands
  // for any.
  void handle(const std::string& method, const std::string& path, Handler h);
  void handle(const std::string& path, Handler h) { handle("", path, std::move(h)); }
  // The same with a handler that writes its own bytes.
  void handleRaw(const std::string& method, const std::string& path, RawHandler h);
  // Answers every path that has no handler of its own.
  void handleOtherPaths(Handler h);

  int port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string hostport() const;
  // "https://" or "http://" and hostport().
  std::string address() const;
  const TestCA& ca() const { return *ca_; }
  // The CA that the server's certificate chains to, as PEM.
  const std::string& caPEM() const { return ca_->certPEM(); }
  // The server's own certificate, as PEM (the only one it presents).
  const std::string& certPEM() const { return certPEM_; }

  // Every request read so far, in order of arrival.
  std::vector<HTTPRequest> requests() const;
  size_t requestCount() const;
  // Connections accepted, whether or not a request followed.
  size_t connectionCount() const;

  // Ends every open connection, as a restarted link would; new ones are
  // still accepted.
  void dropConnections();

  // For handlers that must hang: returns when the server stops or after d.
  void waitForStop(std::chrono::milliseconds d) const;

  // Stops listening, ends open connections and waits for their threads.
  // Called by the destructor.
  void stop();

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  void answer(int connection, https::Connection& conn, bool* notify);
  Handler handlerFor(const HTTPRequest& req) const;

  Options options_;
  std::shared_ptr<const TestCA> ca_;
  std::string certPEM_;
  ::ssl_ctx_st* ssl_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::map<std::pair<std::string, std::string>, RawHandler> rawHandlers_;
  Handler otherPaths_;
  std::vector<HTTPRequest> requests_;
  std::set<int> open_;
  int accepted_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A stand-in for OpenBao's HTTPS API: on 127.0.0.1 with a certificate from
// ca, TLS 1.2 at least, connections kept open, and OpenBao's 404
// ({"errors":[]}) for paths without a handler.
class BaoTestServer : public TestServer {
 public:
  explicit BaoTestServer(std::shared_ptr<const TestCA> ca = std::make_shared<TestCA>());

  // POST /v1/auth/<mount>/login: {"auth":{"client_token":token}} when the
  // body's jwt and role are these, else 403 {"errors":["permission denied"]}.
  void handleJWTLogin(const std::string& mount, const std::string& role, const std::string& jwt,
                      const std::string& token);
  // GET /v1/<mount>/data/<path>: {"data":{"data":entry,"metadata":{...}}}
  // when X-Vault-Token is token, else 403.
  void handleKV2Read(const std::string& mount, const std::string& path, const std::string& entry,
                     const std::string& token);
};

}  // namespace orvane::testing
