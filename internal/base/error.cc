/*
 * Builds immutable, reference-counted chain links; wrapping shares the cause's link instead of
 * copying it, so its identity and details can still be found from the outer error.
 */
#include "internal/base/error.h"

namespace orvane::base {

namespace {
const std::string& emptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  // With an empty cause the text is the prefix alone, and the result is still an error.
  std::string msg(prefix);
  msg += cause.message();
  return Wrapped(std::move(msg), cause);
}

Error Error::Wrapped(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_, nullptr}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        const Error& cause) {
  return Error(
      std::make_shared<const Rep>(Rep{std::move(message), cause.rep_, std::move(detail)}));
}

const std::string& Error::message() const { return rep_ ? rep_->message : emptyString(); }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

// Compares link addresses, not text, so two errors made from equal messages do not match. An empty
// target matches only an empty error.
bool Error::Is(const Error& target) const {
  if (!target.rep_) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace orvane::base
