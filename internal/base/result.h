// Result<T>: a value or an Error, never both.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "internal/base/error.h"

namespace orvane::base {

// Keeps a T or an Error in one variant, whose index is the only record of which it is. Callers
// check ok() before they take the value, because value() and the operators built on it throw
// std::bad_variant_access when an Error is held.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {    // NOLINT: implicit by design
    assert(std::get<1>(v_) && "Result built from an empty Error");
  }

  bool ok() const { return v_.index() == 0; }

  const Error& error() const {
    // A shared empty Error lets error() return a reference on success too.
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orvane::base
