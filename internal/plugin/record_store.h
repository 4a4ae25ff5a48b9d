// Records of one kind under one storage prefix: each is stored under
// prefix + its name as its JSON record table writes it, and has the lock
// of that key among the mount's record locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/base/result.h"
#include "internal/plugin/fields.h"
#include "internal/plugin/record_locks.h"
#include "internal/plugin/storage.h"
#include "internal/plugin/stored_record.h"

namespace orvane::plugin {

// Which names a store's reads take to storage.
enum class RecordNames {
  Any,
  // Only names of kGenericNamePattern: any other has no record, since no
  // name path could have written one, and storage is not asked about it
  // ("." and ".." segments are no keys there).
  Generic,
};

template <base::json::Record Record>
class RecordStore {
 public:
  // prefix ends in "/"; locks are the mount's record locks.
  RecordStore(std::string prefix, RecordLocks& locks, RecordNames names = RecordNames::Any)
      : prefix_(std::move(prefix)), locks_(locks), names_(names) {}

  const std::string& prefix() const { return prefix_; }
  std::string key(std::string_view name) const { return prefix_ + std::string(name); }

  // The lock of the record named name (workers only: it waits).
  base::Result<RecordLocks::Held> lock(const base::Context& ctx, std::string_view name) const {
    return locks_.lock(ctx, key(name));
  }

  // The record named name; none when absent. Storage and decoding errors
  // pass through.
  base::Result<std::optional<Record>> get(const base::Context& ctx, Storage& storage, std::string_view name) const {
    if (!readable(name)) return std::optional<Record>();
    return GetRecord<Record>(ctx, storage, key(name), decode);
  }
  // Its stored text, for a caller that decodes it itself (decode) or
  // tells a storage error from a decoding one.
  base::Result<std::optional<std::string>> getRaw(const base::Context& ctx, Storage& storage,
                                                  std::string_view name) const {
    if (!readable(name)) return std::optional<std::string>();
    return storage.get(ctx, key(name));
  }
  base::Error put(const base::Context& ctx, Storage& storage, std::string_view name, const Record& record) const {
    return storage.put(ctx, key(name), encode(record));
  }
  base::Error remove(const base::Context& ctx, Storage& storage, std::string_view name) const {
    return storage.remove(ctx, key(name));
  }
  // The names under the prefix, as storage lists them.
  base::Result<std::vector<std::string>> list(const base::Context& ctx, Storage& storage) const {
    return storage.list(ctx, prefix_);
  }

  static std::string encode(const Record& record) { return base::json::Encode(record); }
  static base::Result<Record> decode(std::string_view text) { return base::json::DecodeAs<Record>(text); }

 private:
  bool readable(std::string_view name) const { return names_ == RecordNames::Any || IsGenericName(name); }

  std::string prefix_;
  RecordLocks& locks_;
  RecordNames names_;
};

}  // namespace orvane::plugin
