// A small plain-HTTP server on 127.0.0.1 for the download tests: one
// connection at a time, each answered by a handler and closed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::nodehost_test {

struct HTTPAnswer {
  int status = 200;  // 0: body is the whole answer, sent as it is
  std::string body;
  std::string location;  // sent as Location when not empty
};

// The handler runs on the server's own thread, so whatever it shares with the test needs its own
// guarding.
class HTTPServer {
 public:
  using Handler = std::function<HTTPAnswer(const std::string& path)>;

  explicit HTTPServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The zeroed sin_port let the kernel pick a free port, and getsockname wrote the choice back
    // into addr.
    port_ = ntohs(addr.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    // Started last, since serve() polls listener_ and stop_ at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The byte makes stop_[0] readable and so wakes the poll in serve(). The join waits for an
  // answer in progress, and comes before the closes so that the thread never polls a closed
  // descriptor.
  ~HTTPServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The paths asked for so far, in order.
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> l(mu_);
    return paths_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Looked at before the listener, so a stop wins over connections still waiting.
      if (fds[1].revents != 0) return;
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      answer(conn);
      ::close(conn);
    }
  }

  void answer(int conn) {
    std::string head;
    char buf[4096];
    // The head may arrive in pieces. A client that closes before the blank line gets no answer,
    // and its path is not recorded.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t sp = head.find(' ');
    // For "GET /a HTTP/1.1" sp is 3 and the next space is at 6, so this takes 2 characters from 4:
    // "/a".
    std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    {
      // Released before the handler runs, so a handler may call paths() without deadlock.
      std::lock_guard<std::mutex> l(mu_);
      paths_.push_back(path);
    }
    HTTPAnswer a = handler_(path);
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Status\r\nContent-Length: " +
                      std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
    if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
    out += "\r\n" + a.body;
    if (a.status == 0) out = a.body;
    std::string_view rest = out;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a client that hung up into an error here instead of a SIGPIPE; a short
      // send leaves the remainder for the next pass.
      ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  Handler handler_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

}  // namespace orvane::nodehost_test
