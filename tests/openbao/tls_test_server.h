// A small real HTTPS server for tests: a certificate authority made at run
// time, a server certificate for 127.0.0.1 (IP entry), one thread per
// connection, handlers chosen by method and path. Like OpenBao it keeps a
// connection open for further requests until the client closes it or asks
// for the close. It records every request it reads, so that tests can check
// what a client really sent and over which connection.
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

  static HTTPResponse json(int status, std::string body);
  static HTTPResponse redirect(int status, std::string location);
};

using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

// How a raw handler leaves the connection once it has written.
enum class RawEnd { KeepOpen, Close, CloseWithoutNotify };
// Writes the answer itself, byte for byte: for answers that break HTTP's
// rules, or end the connection in their own way.
using RawHandler = std::function<RawEnd(const HTTPRequest&, https::Connection&)>;

class TLSTestServer {
 public:
  // Listens on 127.0.0.1 at a free port with a certificate from ca. Aborts
  // the test program when it cannot.
  explicit TLSTestServer(std::shared_ptr<const TestCA> ca = std::make_shared<TestCA>());
  ~TLSTestServer();
  TLSTestServer(const TLSTestServer&) = delete;
  TLSTestServer& operator=(const TLSTestServer&) = delete;

  // Answers method + path (the query is ignored). Unregistered paths get
  // OpenBao's 404: {"errors":[]}.
  void handle(const std::string& method, const std::string& path, Handler h);
  // The same with a handler that writes its own bytes.
  void handleRaw(const std::string& method, const std::string& path, RawHandler h);

  // Shortcuts for OpenBao's answers.
  // POST /v1/auth/<mount>/login: {"auth":{"client_token":token}} when the
  // body's jwt and role are these, else 403 {"errors":["permission denied"]}.
  void handleJWTLogin(const std::string& mount, const std::string& role, const std::string& jwt,
                      const std::string& token);
  // GET /v1/<mount>/data/<path>: {"data":{"data":entry,"metadata":{...}}}
  // when X-Vault-Token is token, else 403.
  void handleKV2Read(const std::string& mount, const std::string& path, const std::string& entry,
                     const std::string& token);

  int port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string address() const;
  // The CA that the server's certificate chains to, as PEM.
  const std::string& caPEM() const { return ca_->certPEM(); }
  // The server's own certificate, as PEM (the only one it presents).
  const std::string& certPEM() const { return certPEM_; }

  // Every request read so far, in order of arrival.
  std::vector<HTTPRequest> requests() const;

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
  HTTPResponse dispatch(const HTTPRequest& req);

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
  std::vector<HTTPRequest> requests_;
  std::set<int> open_;
  int accepted_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace orvane::testing
