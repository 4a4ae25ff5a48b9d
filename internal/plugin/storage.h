// Per-mount storage and the mount's view of the host system. Keys are
// relative to the mount; values are bytes (the plugins store JSON).
//
// Both are called from any handler of the mount, several at once. A call
// made on a worker blocks it until the host answers; one made by a
// storageOnly handler suspends its fiber and lets the serving thread go on
// with other requests, so that handler must hold no mutex across the call
// (backend.h, PathSpec::storageOnly). A call ends with the context's error
// when its context ends first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/plugin/types.h"

namespace orvane::plugin {

class Storage {
 public:
  virtual ~Storage() = default;
  // The value under key, or nullopt when there is none.
  virtual base::Result<std::optional<std::string>> get(const base::Context& ctx,
                                                        const std::string& key) = 0;
  virtual base::Error put(const base::Context& ctx, const std::string& key,
                          std::string_view value) = 0;
  // Deleting an absent key is no error.
  virtual base::Error remove(const base::Context& ctx, const std::string& key) = 0;
  // The immediate children of prefix, relative to it; sub-prefixes end in "/".
  virtual base::Result<std::vector<std::string>> list(const base::Context& ctx,
                                                      const std::string& prefix) = 0;
};

// What OpenBao's storage view does with keys, for the storages that stand in
// for it (the development host's, the tests'):
// a key or prefix with "." or ".." as a whole segment is refused with
// "relative paths not supported" ("a..b" is a key like any other);
base::Error CheckStorageKey(std::string_view key);
// a list answers the immediate children of prefix, relative to it, in byte
// order; a deeper key shows as its first segment with a trailing "/", once.
std::vector<std::string> ListChildren(const std::map<std::string, std::string>& entries,
                                      const std::string& prefix);

// What the host tells a mount about its settings.
class SystemView {
 public:
  virtual ~SystemView() = default;
  virtual base::Result<Nanos> defaultLeaseTTL(const base::Context& ctx) = 0;
  virtual base::Result<Nanos> maxLeaseTTL(const base::Context& ctx) = 0;
  virtual base::Result<bool> localMount(const base::Context& ctx) = 0;
};

}  // namespace orvane::plugin
