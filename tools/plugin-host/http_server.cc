#include "tools/plugin-host/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane::pluginhost {

using base::Error;
using base::Result;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string PercentDecode(const std::string& s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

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
  if (r.status != 204) body = r.body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  if (r.status != 204) out += "Content-Type: application/json\r\n";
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
  s->port_ = ntohs(addr.sin_port);
  s->acceptor_ = std::thread([srv = s.get()] { srv->acceptLoop(); });
  return s;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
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
    open_.push_back(fd);
    workers_.emplace_back([this, fd, p = std::string(ip), port = ntohs(peer.sin_port)] {
      serve(fd, p, port);
    });
  }
}

void HttpServer::serve(int fd, std::string peer, int peerPort) {
  std::string buf;
  char chunk[16384];
  bool keepAlive = true;
  while (keepAlive && !stopping_) {
    size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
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
      ApiRequest req;
      req.remoteAddr = peer;
      req.remotePort = peerPort;
      size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      size_t sp1 = requestLine.find(' ');
      size_t sp2 = requestLine.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) break;
      req.method = requestLine.substr(0, sp1);
      std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      keepAlive = requestLine.substr(sp2 + 1) == "HTTP/1.1";
      size_t contentLength = 0;
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = Lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (name == "content-length") contentLength = std::strtoull(value.c_str(), nullptr, 10);
        else if (name == "x-vault-token") req.token = value;
        else if (name == "authorization" && value.rfind("Bearer ", 0) == 0) req.token = value.substr(7);
        else if (name == "connection") keepAlive = Lower(value) != "close";
      }
      if (contentLength > kMaxBody) {
        SendAll(fd, Render(ApiResponse{413, Json{{"errors", {"http: request body too large"}}}, {}}, false));
        break;
      }
      while (buf.size() < contentLength) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, contentLength);
      buf.erase(0, contentLength);

      std::string path = target;
      if (size_t q = target.find('?'); q != std::string::npos) {
        path = target.substr(0, q);
        std::string query = target.substr(q + 1);
        size_t start = 0;
        while (start <= query.size()) {
          size_t amp = query.find('&', start);
          std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
          if (!pair.empty()) {
            size_t eq = pair.find('=');
            req.query.emplace_back(PercentDecode(pair.substr(0, eq), true),
                                   eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1), true));
          }
          if (amp == std::string::npos) break;
          start = amp + 1;
        }
      }
      path = PercentDecode(path, false);
      ApiResponse resp;
      if (path.rfind("/v1/", 0) != 0) {
        resp = ApiResponse{404, Json{{"errors", Json::array()}}, {}};
      } else {
        req.path = path.substr(4);
        resp = handler_(req);
      }
      if (!SendAll(fd, Render(resp, keepAlive))) break;
    }
  }
done:
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }
  ::close(fd);
}

}  // namespace orvane::pluginhost
