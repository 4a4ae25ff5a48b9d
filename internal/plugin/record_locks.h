// One lock per stored record, so that read-modify-writes of one record run
// one at a time while those of different records do not wait for each
// other. A key's lock exists only while someone holds or waits for it: the
// table never holds more entries than there are requests inside it, however
// many records the mount has.
//
// Striped locks (a fixed array hashed by key) would bound the memory too,
// but two records that share a stripe would wait for each other, and at the
// caller counts of a boot storm some always do.
//
// A lock belongs to no thread: a handler on a serving fiber may take it
// with tryLock and keep it across storage calls that resume the fiber on
// another thread. Only a worker may wait for it (lock); a fiber that finds
// it taken answers plugin::ErrMustBlock and runs again on a worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvane::plugin {

class RecordLocks {
  struct Slot;

 public:
  RecordLocks() = default;
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

  // A held lock; released when destroyed (or by release()).
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept { *this = std::move(o); }
    Held& operator=(Held&& o) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }
    void release();

   private:
    friend class RecordLocks;
    Held(RecordLocks* owner, std::string key, std::shared_ptr<Slot> slot)
        : owner_(owner), key_(std::move(key)), slot_(std::move(slot)) {}
    RecordLocks* owner_ = nullptr;
    std::string key_;
    std::shared_ptr<Slot> slot_;
  };

  // Waits until key's lock is free, then holds it; ctx's error when ctx is
  // done first. Never on a serving fiber.
  base::Result<Held> lock(const base::Context& ctx, std::string_view key);
  // key's lock when it is free now; none when another holds it.
  std::optional<Held> tryLock(std::string_view key);

  // How many keys have a holder or a waiter (tests).
  size_t inUse() const;

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable freed;
    bool held = false;   // guarded by mu
    size_t users = 0;    // holders and waiters; guarded by the table's mu_
  };
  // The key's slot with one more user, made when missing.
  std::shared_ptr<Slot> join(const std::string& key);
  // One user less; the slot goes when it was the last.
  void leave(const std::string& key);

  // Taken before a slot's mu, never while one is held.
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace orvane::plugin
