// Ends a child context on every way out of a scope, so that a timeout made
// for one piece of work releases its registration with the parent however
// the work returns:
//
//   auto [callCtx, cancel] = base::WithTimeout(ctx, limit);
//   base::CancelOnExit done(cancel);
#pragma once

#include <utility>

#include "internal/base/context.h"

namespace orvane::base {

class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() {
    if (cancel_) cancel_();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc cancel_;
};

}  // namespace orvane::base
