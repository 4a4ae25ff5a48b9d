#include "cmd/atproto-auth-plugin/config_cache.h"

namespace orvane::atproto {

base::Result<std::shared_ptr<const RequiredConfig>> ConfigCache::get(const base::Context& ctx, plugin::Storage& s) {
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cached_) return cached_;
    generation = generation_;
  }
  auto read = requireConfig(ctx, s);
  if (!read.ok()) return read.error();
  auto fresh = std::make_shared<const RequiredConfig>(std::move(*read));
  // A missing configuration is not kept: the first write may come from
  // anywhere.
  if (!fresh->missing) {
    std::lock_guard<std::mutex> l(mu_);
    if (generation == generation_) cached_ = fresh;
  }
  return fresh;
}

void ConfigCache::invalidate() {
  std::lock_guard<std::mutex> l(mu_);
  ++generation_;
  cached_.reset();
}

}  // namespace orvane::atproto
