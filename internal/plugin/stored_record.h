// Reading a record that a plugin stores as text under one key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/plugin/storage.h"

namespace orvane::plugin {

// The record under key read with decode (base::Result<T>(std::string_view));
// none when the key is absent. Storage and decoding errors pass through.
template <class T, class Decode>
base::Result<std::optional<T>> GetRecord(const base::Context& ctx, Storage& storage,
                                         const std::string& key, Decode decode) {
  auto raw = storage.get(ctx, key);
  if (!raw.ok()) return raw.error();
  if (!raw->has_value()) return std::optional<T>();
  base::Result<T> record = decode(std::string_view(**raw));
  if (!record.ok()) return record.error();
  return std::optional<T>(std::move(*record));
}

}  // namespace orvane::plugin
