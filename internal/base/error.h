// Error values: one line of text, an optional cause that stays attached, and
// kinds a caller can test for anywhere along the chain. An empty Error means
// "no error". Errors are cheap to copy (one shared pointer).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvane::base {

// Extra, typed information carried by one link of an error chain (an HTTP
// status, an OAuth error, a process exit status...). Callers look for it with
// Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// An HTTP status carried by an error (a "coded error").
struct HTTPStatus final : ErrorDetail {
  explicit HTTPStatus(int c) : code(c) {}
  int code;
};

class Error {
 public:
  Error() = default;  // no error

  // A new error with this message and nothing attached.
  static Error New(std::string message);
  // A sentinel: an error whose identity can be tested with Is().
  // Same as New; named for readability at the definition site.
  static Error Sentinel(std::string message) { return New(std::move(message)); }
  // prefix + cause's message, with the cause attached (Go's "...: %w").
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A message written in full by the caller, with the cause attached.
  static Error Wrapped(std::string message, const Error& cause);
  // A message with a typed detail and an optional cause.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          const Error& cause = Error());

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The whole message; empty when there is no error.
  const std::string& message() const;
  // Go's %v of an error value: the message, or "<nil>".
  std::string String() const { return rep_ ? message() : std::string("<nil>"); }

  // The attached cause, or no error.
  Error cause() const;

  // Whether this error or any cause in its chain is `target` (identity, as
  // sentinels are compared).
  bool Is(const Error& target) const;

  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    static_assert(std::is_base_of_v<ErrorDetail, T>);
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(r->detail.get())) return d;
    }
    return nullptr;
  }

  // The HTTP status of the first coded error in the chain, or 0.
  int httpStatus() const {
    const HTTPStatus* s = As<HTTPStatus>();
    return s ? s->code : 0;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace orvane::base
