// The one HTTP/1.1 client of the programs, on Boost.Beast over Boost.Asio
// with OpenSSL. Each request runs on the caller's thread and ends when the
// answer is read or the context ends, whatever the exchange is doing at
// that moment. No proxy is ever used.
//
// What differs between callers is set in ClientOptions: the TLS roots, the
// redirects followed, a body limit, a time limit for the whole exchange,
// connection reuse, and how a connection is made (the AT Protocol guard
// hands in a socket it has connected to an address it checked).
//
// A client may be used from several threads at once; each request has its
// own connection for its duration.
//
// What a server sends is bounded: an answer's head (status line and fields)
// at 1 MiB, 1xx interim answers (skipped) at five, the bytes read ahead of
// the parser at 1 MiB whatever the framing (so a chunk's size line or a
// trailer that never ends fails there), and the body at bodyLimit. A
// request's head is bounded at 1 MiB as well, and a field that could break
// its framing (CR, LF, other control bytes) is refused before anything is
// sent. A connection is kept only when its answer was read to the end and
// nothing followed it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/net/certpool.h"
#include "internal/net/dial.h"
#include "internal/net/url.h"

namespace orvane::net {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method = "GET";
  URL url;
  HTTPHeaders headers;
  std::string body;
  // Sent like headers, but only while the request is at the origin (scheme,
  // host, port) of url: once a redirect leaves it, they stay off for the
  // rest of the chain, so that no host named by another can steer them.
  HTTPHeaders originHeaders;
};

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;
  std::string body;  // empty when a sink took it
  // The first value of a header, its name matched without regard to case;
  // empty when absent.
  std::string header(std::string_view name) const;
};

// Receives the final answer's body as it arrives; an error stops the
// exchange and is returned unchanged.
using BodySink = std::function<base::Error(std::string_view chunk)>;

// Sees the final answer's status and headers (its body still empty) before
// the body is read; an error ends the exchange with the body unread and is
// returned unchanged.
using HeadCheck = std::function<base::Error(const HTTPResponse& head)>;

// Makes the connection for one request to host (as in the URL, without
// brackets) and port.
using DialFunc = std::function<base::Result<DialedConn>(const base::Context& ctx, const std::string& host,
                                                        const std::string& port)>;

// Carried by an error that came while the body was read, after the answer's
// status and headers had arrived. Such an error's text does not name the
// request.
struct BodyReadError final : base::ErrorDetail {};

// Carried by the error for a body longer than ClientOptions::bodyLimit.
struct BodyTooLarge final : base::ErrorDetail {
  explicit BodyTooLarge(size_t l) : limit(l) {}
  size_t limit;
};

struct ClientOptions {
  // TLS roots; null: the system's (systemRoots()).
  CertPool roots;
  // Refuse TLS below 1.2.
  bool minTLS12 = false;
  // Requests sent in all when answers redirect (301, 302, 303, 307, 308 with
  // a Location); 1 makes a redirect the final answer.
  int maxRequests = 1;
  // The largest body accepted.
  std::optional<size_t> bodyLimit;
  // A limit for the whole exchange, redirects and body included, inside the
  // caller's context.
  std::optional<base::Clock::duration> timeout;
  // Keep connections open for the next request to the same origin; idle
  // ones are closed after 90 seconds.
  bool reuseConnections = false;
  // How connections are made; null: the system resolver and dialHost.
  DialFunc dial;
};

class HTTPClient {
 public:
  explicit HTTPClient(ClientOptions options);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends req and reads the answer; any status is an answer. A failure
  // before the answer's head reads like Go's: `Get "URL": why`. Nothing
  // thrown below comes out: it ends the exchange as an error.
  base::Result<HTTPResponse> send(const base::Context& ctx, const HTTPRequest& req,
                                  const BodySink& sink = nullptr, const HeadCheck& onHead = nullptr) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Go's words for a request method in error messages: "Get", "Post".
std::string methodWord(const std::string& method);

}  // namespace orvane::net
