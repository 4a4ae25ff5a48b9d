// Small real HTTP and HTTPS servers for the plugin's tests: a certificate
// authority made at run time, server certificates for chosen host names
// and addresses, one thread per connection, one request per connection.
// Every request read is recorded so tests can see what really arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_https.h"

namespace orvane::atproto::testing {

// The shared test CA under the plugin tests' own name.
class TestCA : public orvane::testing::TestCA {
 public:
  TestCA() : orvane::testing::TestCA("orvane atproto test CA") {}
};

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // empty when absent
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering

  static Reply text(std::string body, std::string contentType = "text/plain");
  static Reply json(std::string body);
  static Reply withStatus(int status);
};

using Handler = std::function<Reply(const Request&)>;

class TestServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // where to listen
    int port = 0;                        // 0: any free port
    bool tls = true;
    std::vector<std::string> dnsNames = {};  // names in the certificate
    std::shared_ptr<const TestCA> ca = nullptr;  // made when null
  };
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers a path (the query ignored) for every method; unknown paths 404.
  void handle(const std::string& path, Handler h);

  int port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string hostport() const;
  const TestCA& ca() const { return *ca_; }
  std::vector<Request> requests() const;
  size_t requestCount() const;
  // Connections accepted, whether or not a request followed.
  size_t connectionCount() const;

  void stop();

 private:
  void acceptLoop();
  void serve(int fd);

  Options options_;
  std::shared_ptr<const TestCA> ca_;
  ::ssl_ctx_st* ssl_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Handler> handlers_;
  std::vector<Request> requests_;
  std::vector<int> open_;
  size_t connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace orvane::atproto::testing
