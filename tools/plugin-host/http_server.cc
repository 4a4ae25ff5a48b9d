/*
 * Serves HTTP/1.1 over IPv4 with one thread for accepting and one per connection. Listen() binds
 * and starts acceptLoop(), which gives each accepted socket to a thread running serve(); that
 * reads a request, passes it to handler_ and writes the rendered answer, until the connection is
 * to close. Since connections run side by side, handler_ can be entered by several threads at
 * once. open_ and workers_ are shared under mu_, so that stop() can wake and join the connection
 * threads.
 */
#include "tools/plugin-host/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/json_encode.h"
#include "tools/plugin-host/http_request.h"
#include "tools/plugin-host/reply.h"

namespace orvane::pluginhost {

using base::Error;
using base::Result;

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// send may accept only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Render(const ApiResponse& r, bool keepAlive) {
  std::string body;
  // A raw body takes precedence over the status, so it is sent even with 204.
  if (r.rawBody) {
    body = *r.rawBody;
  } else if (r.status != 204) {
    body = base::json::CompactSorted(r.body) + "\n";
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  if (r.rawBody) {
    if (!r.rawContentType.empty()) out += "Content-Type: " + r.rawContentType + "\r\n";
  } else if (r.status != 204) {
    out += "Content-Type: application/json\r\n";
  }
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n" + body;
  return out;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, int port,
                                                       Handler handler) {
  auto s = std::unique_ptr<HttpServer>(new HttpServer());
  s->handler_ = std::move(handler);
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return Error::New(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(s->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Error::New("listen address must be an IPv4 address: " + host);
  }
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listenFd_, 128) != 0) {
    return Error::New("listen tcp " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because port 0 lets the kernel choose one.
  s->port_ = ntohs(addr.sin_port);
  s->acceptor_ = std::thread([srv = s.get()] { srv->acceptLoop(); });
  return s;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  // Once the acceptor has ended no connection can be added, so the list taken below is complete.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting the sockets down makes a blocked recv return, which ends serve(). Closing them is
    // left to serve(), which owns the descriptor.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without mu_, because each worker locks it on its way out and would otherwise wait for
  // good.
  for (auto& t : workers) t.join();
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::lock_guard<std::mutex> lock(mu_);
    // Registered before its thread exists, so the removal at the end of serve() finds it.
    open_.push_back(fd);
    workers_.emplace_back([this, fd, p = std::string(ip), port = ntohs(peer.sin_port)] {
      serve(fd, p, port);
    });
  }
}

// buf outlives a single request: bytes received beyond the current one are the start of the next
// and are parsed on the following round.
void HttpServer::serve(int fd, std::string peer, int peerPort) {
  std::string buf;
  char chunk[16384];
  bool keepAlive = true;
  while (keepAlive && !stopping_) {
    size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      // A head that has not ended after 64 KiB closes the connection without an answer.
      if (buf.size() > 64 * 1024) {
        headerEnd = std::string::npos;
        break;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) goto done;
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (headerEnd == std::string::npos) break;
    {
      std::string head = buf.substr(0, headerEnd);
      buf.erase(0, headerEnd + 4);
      std::optional<RequestHead> parsed = ParseRequestHead(head);
      if (!parsed) break;
      keepAlive = parsed->keepAlive;
      if (parsed->contentLength > kMaxBody) {
        // The answer says close because the body stays unread; on a kept connection its bytes
        // would be taken for the next request.
        SendAll(fd, Render(errorAnswer(413, {"http: request body too large"}), false));
        break;
      }
      while (buf.size() < parsed->contentLength) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(n));
      }
      ApiRequest req;
      req.remoteAddr = peer;
      req.remotePort = peerPort;
      req.method = parsed->method;
      req.token = parsed->token;
      req.contentType = parsed->contentType;
      req.body = buf.substr(0, parsed->contentLength);
      // Takes off exactly this body. With 12 bytes buffered and a length of 5, the other 7 remain
      // for the next request.
      buf.erase(0, parsed->contentLength);

      ApiResponse resp;
      if (std::optional<RequestTarget> target = ParseTarget(parsed->target); !target) {
        resp = errorAnswer(404, {});
      } else {
        req.path = std::move(target->path);
        req.query = std::move(target->query);
        resp = handler_(req);
      }
      if (!SendAll(fd, Render(resp, keepAlive))) break;
    }
  }
done:
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken off the list before the close: the kernel may reuse the number at once, and stop()
    // would then shut down an unrelated descriptor.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }
  ::close(fd);
}

}  // namespace orvane::pluginhost
