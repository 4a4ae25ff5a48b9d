#include "internal/net/answer_parser.h"

#include <boost/beast/http/error.hpp>
#include <limits>
#include <memory>
#include <string>

namespace orvane::net {

namespace http = boost::beast::http;

AnswerParser::AnswerParser(HTTPResponse& out, const BodySink* sink, std::optional<size_t> bodyLimit,
                           bool skipBody)
    : out_(out), sink_(sink != nullptr && *sink ? sink : nullptr), limit_(bodyLimit) {
  // The limit is ours (take); Beast 1.74 compares a Content-Length with an
  // absent limit as if it were exceeded, hence the largest value.
  body_limit(std::numeric_limits<std::uint64_t>::max());
  if (skipBody) skip(true);
}

void AnswerParser::on_response_impl(int code, string_view, int, error_code&) { out_.status = code; }

void AnswerParser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  // Trailer fields come after the head; nothing here reads them.
  if (headDone_) return;
  out_.headers.emplace_back(std::string(name), std::string(value));
}

void AnswerParser::on_header_impl(error_code&) { headDone_ = true; }

void AnswerParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  // A declared length over the limit fails before any of it is read.
  if (limit_ && length && *length > *limit_) tooLarge(ec);
}

std::size_t AnswerParser::on_body_impl(string_view body, error_code& ec) { return take(body, ec); }

void AnswerParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return take(body, ec);
}

void AnswerParser::on_finish_impl(error_code&) {}

std::size_t AnswerParser::take(string_view body, error_code& ec) {
  if (limit_ && body.size() > *limit_ - taken_) {
    tooLarge(ec);
    return 0;
  }
  taken_ += body.size();
  if (sink_ == nullptr) {
    out_.body.append(body.data(), body.size());
  } else if (base::Error err = (*sink_)(std::string_view(body.data(), body.size()))) {
    stopped_ = err;
    // Any error ends the read; stopped() says which.
    ec = http::error::body_limit;
    return 0;
  }
  return body.size();
}

void AnswerParser::tooLarge(error_code& ec) {
  stopped_ = base::Error::WithDetail("body larger than " + std::to_string(*limit_) + " bytes",
                                     std::make_shared<BodyTooLarge>(*limit_));
  ec = http::error::body_limit;
}

}  // namespace orvane::net
