// A storage error that an operation returns after the authorization server
// has already acted (tokens issued, a refresh token replaced or revoked).
// The error keeps the storage error's own text and kind, since OpenBao and
// other callers recognise storage errors by them, and holds it as its
// cause; what the failure left behind rides along as an AfterEffect for
// callers in this process.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace orvane::atproto {

struct AfterEffect final : base::ErrorDetail {
  explicit AfterEffect(std::string n) : note(std::move(n)) {}
  std::string note;  // one sentence, no secret
};

// The storage error unchanged in text and kind, with note attached.
base::Error storageFailureAfter(const base::Error& storage, std::string note);

}  // namespace orvane::atproto
