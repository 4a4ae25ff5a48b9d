/*
 * Sends one request at a time over a non-blocking loopback socket and reads back one JSON answer.
 * A call connects if no socket is open, writes the whole request, then reads the header and as
 * many body bytes as Content-Length states. Whenever the socket is not ready, the code polls it
 * together with the context's done descriptor, so cancellation ends the wait. The descriptor and
 * the buffer of unread bytes belong together and are reset together on any failure, after which
 * the next call opens a fresh connection. No lock guards them, so calls on one client must not
 * overlap.
 */
#include "tests/soak/api_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane::soak {

using base::Context;
using base::Error;
using base::Result;

namespace {

// Reads errno at the moment of the call, so it has to run before cleanup such as close can
// overwrite the value.
Error systemError(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string Answer::error() const {
  // The order of these tests matters: the key must be known to exist before a const JSON object is
  // indexed with it.
  if (!body.is_object() || !body.contains("errors") || !body["errors"].is_array() || body["errors"].empty()) {
    return "";
  }
  const Json& first = body["errors"][0];
  return first.is_string() ? first.get<std::string>() : first.dump();
}

ApiClient::~ApiClient() { drop(); }

// May be called repeatedly. Clearing the buffer keeps bytes of the old connection from being taken
// for the start of an answer on the next one.
void ApiClient::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

Error ApiClient::connect(const Context& ctx) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return systemError("socket");
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a non-blocking socket, EINPROGRESS means the attempt is still under way and is not a
  // failure.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    Error err = systemError("connect 127.0.0.1:" + std::to_string(port_));
    drop();
    return err;
  }
  if (Error err = waitFor(ctx, POLLOUT)) {
    drop();
    return err;
  }
  // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
  int soError = 0;
  socklen_t len = sizeof soError;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len);
  if (soError != 0) {
    drop();
    return Error::New("connect 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(soError));
  }
  return Error();
}

// The poll has no timeout of its own, so only the socket or the context ends it. The context is
// looked at first and wins when both are ready. Error and hang-up events also return success here,
// and the caller's next socket call then reports the cause.
Error ApiClient::waitFor(const Context& ctx, short events) {
  pollfd fds[2] = {{fd_, events, 0}, {ctx.doneFd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("poll");
    if (fds[1].revents != 0) return ctx.err();
    if (fds[0].revents != 0) return Error();
  }
}

Error ApiClient::send(const Context& ctx, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // The kernel may take only part of the data, so the offset advances by what was accepted.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = waitFor(ctx, POLLOUT)) return err;
      continue;
    }
    return systemError("send");
  }
  return Error();
}

Result<Answer> ApiClient::receive(const Context& ctx) {
  // Adds at least one byte to the buffer or returns an error, so the loops below always make
  // progress. It reads first and waits only when nothing is there.
  auto fill = [&]() -> Error {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        pending_.append(chunk, static_cast<size_t>(n));
        return Error();
      }
      if (n == 0) return Error::New("the host closed the connection");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return systemError("recv");
      if (Error err = waitFor(ctx, POLLIN)) return err;
    }
  };
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each further read, so a header that never ends cannot grow the buffer without
    // limit.
    if (pending_.size() > 64 * 1024) return Error::New("an answer header of more than 64 KiB");
    if (Error err = fill()) return err;
  }
  const std::string head = pending_.substr(0, headEnd);
  pending_.erase(0, headEnd + 4);
  Answer answer;
  size_t sp = head.find(' ');
  if (head.rfind("HTTP/1.1 ", 0) != 0 || sp == std::string::npos) {
    return Error::New("not an HTTP/1.1 answer: " + head.substr(0, head.find("\r\n")));
  }
  // In "HTTP/1.1 200 OK" the first space is at index 8, and atoi reads from "200 OK" up to the
  // next space, giving 200.
  answer.status = std::atoi(head.c_str() + sp + 1);
  size_t length = 0;
  bool close = false;
  // Here pos stands on the line break before a header line, hence the steps of 2. The last line
  // has no break after it, so end becomes npos and the loop stops once that line is handled.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos && pos < head.size();) {
    size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
    if (name == "connection") close = lower(value) == "close";
  }
  while (pending_.size() < length) {
    if (Error err = fill()) return err;
  }
  std::string body = pending_.substr(0, length);
  pending_.erase(0, length);
  // An empty body leaves the JSON null. Parsing runs without exceptions, so bad text yields a
  // discarded value that is turned into an error.
  if (!body.empty()) {
    answer.body = Json::parse(body, nullptr, false);
    if (answer.body.is_discarded()) return Error::New("an answer body that is not JSON");
  }
  // Dropping clears the buffer, so it has to wait until the body has been taken out.
  if (close) drop();
  return answer;
}

// An HTTP error status is still a successful Result carrying an Answer; an Error means that the
// exchange itself failed. A null body is sent as Content-Length: 0.
Result<Answer> ApiClient::call(const Context& ctx, const std::string& method, const std::string& path,
                               const Json& body, const std::string& token) {
  if (fd_ < 0) {
    if (Error err = connect(ctx)) return err;
  }
  const std::string payload = body.is_null() ? "" : body.dump();
  std::string request = method + " /v1/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  if (!token.empty()) request += "X-Vault-Token: " + token + "\r\n";
  if (!payload.empty()) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
  Error err = send(ctx, request);
  if (!err) {
    auto answer = receive(ctx);
    if (answer.ok()) return answer;
    err = answer.error();
  }
  // The connection is in an unknown state after any failure.
  drop();
  return Error::Wrap(method + " /v1/" + path + ": ", err);
}

}  // namespace orvane::soak
