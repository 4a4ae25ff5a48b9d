// A small HTTP/1.1 server for the development host: Content-Length bodies,
// keep-alive, one thread per connection. Not for production use.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/result.h"
#include "tools/plugin-host/host.h"

namespace orvane::pluginhost {

class HttpServer {
 public:
  using Handler = std::function<ApiResponse(const ApiRequest&)>;
  // Listens on host:port (port 0 picks one).
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, int port,
                                                          Handler handler);
  ~HttpServer();
  int port() const { return port_; }
  void stop();

  // Requests larger than this are refused with 413.
  static constexpr size_t kMaxBody = 32 << 20;

 private:
  void acceptLoop();
  void serve(int fd, std::string peer, int peerPort);

  int listenFd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace orvane::pluginhost
