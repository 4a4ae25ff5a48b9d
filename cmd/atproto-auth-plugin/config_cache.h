// The mount's configuration kept between session proofs, so that a proof
// costs one storage read (its session) and not two. Every configuration
// write of this mount, and the host's invalidation of the "config" key,
// drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "cmd/atproto-auth-plugin/config.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/plugin/framework.h"

namespace orvane::atproto {

class ConfigCache {
 public:
  // What requireConfig answers; a stored configuration comes from memory
  // when no write has dropped it since it was read.
  base::Result<std::shared_ptr<const RequiredConfig>> get(const base::Context& ctx, plugin::Storage& s);
  // Call after the stored configuration may have changed.
  void invalidate();

 private:
  std::mutex mu_;
  // Counts invalidations: a read that began before one is not kept.
  uint64_t generation_ = 0;
  std::shared_ptr<const RequiredConfig> cached_;
};

}  // namespace orvane::atproto
