// Reads one HTTP/1.1 answer with Beast's parser into an HTTPResponse. The
// fields go into our own list, not Beast's field container: that one keeps
// offsets in 16 bits and throws on a field over 64 KiB, which a server
// decides. The body goes to the caller's sink or into the response, and no
// further than the body limit.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/base/error.h"
#include "internal/net/http_client.h"

namespace orvane::net {

class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  // out receives the status and fields; the body goes to sink, or into
  // out.body when sink is null. skipBody: the answer to a HEAD request.
  AnswerParser(HTTPResponse& out, const BodySink* sink, std::optional<size_t> bodyLimit, bool skipBody);

  // Why the parser stopped the read itself: the body limit (BodyTooLarge)
  // or the sink's error. Empty otherwise.
  const base::Error& stopped() const { return stopped_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  std::size_t take(string_view body, error_code& ec);
  void tooLarge(error_code& ec);

  HTTPResponse& out_;
  const BodySink* sink_;
  std::optional<size_t> limit_;
  size_t taken_ = 0;
  bool headDone_ = false;
  base::Error stopped_;
};

}  // namespace orvane::net
