// The HTTP client's reading of answers: the bytes a server sends, fed to the
// answer parser in pieces as a connection might deliver them. Whatever the
// bytes, reading ends in an answer or an error code: nothing is thrown, and
// no body grows past the limit.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/net/answer_parser.h"
#include "internal/net/request_head.h"

namespace http = boost::beast::http;
using orvane::net::AnswerParser;

namespace {

constexpr size_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the pieces and whether the answer is
  // to a HEAD request.
  const size_t piece = 1 + data[0] % 64;
  const bool head = (data[0] & 0x80) != 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  orvane::net::HTTPResponse out;
  AnswerParser parser(out, nullptr, kLimit, head);
  parser.header_limit(orvane::net::kMaxHeadBytes);
  parser.eager(true);
  std::string unread;
  boost::beast::error_code ec;
  for (size_t at = 0; at < in.size() && !parser.is_done(); at += piece) {
    unread.append(in.substr(at, piece));
    while (!unread.empty() && !parser.is_done()) {
      const size_t used = parser.put(boost::asio::buffer(unread), ec);
      unread.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) break;
      if (used == 0) break;
    }
    if (ec) break;
  }
  if (!ec && !parser.is_done() && parser.got_some()) parser.put_eof(ec);

  if (out.body.size() > kLimit) std::abort();
  // The parser stops a read itself only for the body limit here (no sink).
  if (parser.stopped() && !(ec == http::error::body_limit && parser.is_header_done())) std::abort();
  // Beast's own limit is the largest value, less each chunk's size: it
  // reports body_limit itself only for chunks whose declared sizes add up
  // past it, an answer refused either way. Any other body_limit is ours.
  if (ec == http::error::body_limit && !parser.stopped() && !parser.chunked()) std::abort();
  return 0;
}
