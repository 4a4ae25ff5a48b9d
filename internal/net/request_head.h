// The head of an HTTP/1.1 request as the client writes it. Every part that
// comes from a caller (or from an answer a caller passed on, such as a token)
// is checked first, so that nothing in it can end the head early, add a
// field or start another request.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/result.h"
#include "internal/net/http_client.h"

namespace orvane::net {

// The most a request head or an answer head may take, in bytes. One header
// field may take all of it.
inline constexpr size_t kMaxHeadBytes = 1 << 20;

// The request line and the header fields of req, ending in the empty line:
// Host, then req's headers (and its originHeaders when withOriginHeaders),
// User-Agent unless req has one, and Content-Length for a body (or a POST,
// PUT or PATCH). Host, Content-Length, Transfer-Encoding and Trailer among
// req's headers are left out, as Go's client does.
//
// Refused as Go refuses them: a method that is not a token, a field name
// that is not a token, a field value with a control byte other than a tab
// (CR and LF among them; the value is not shown, it may be a secret), a
// control byte in the target or the host. Also refused: a head larger than
// kMaxHeadBytes.
base::Result<std::string> requestHead(const HTTPRequest& req, bool withOriginHeaders);

}  // namespace orvane::net
