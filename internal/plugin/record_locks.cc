#include "internal/plugin/record_locks.h"

namespace orvane::plugin {

RecordLocks::Held& RecordLocks::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    key_ = std::move(o.key_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

void RecordLocks::Held::release() {
  if (!owner_) return;
  {
    std::lock_guard<std::mutex> l(slot_->mu);
    slot_->held = false;
  }
  // All of them: a waiter whose context has ended leaves without passing
  // the lock on.
  slot_->freed.notify_all();
  owner_->leave(key_);
  owner_ = nullptr;
  slot_.reset();
}

std::shared_ptr<RecordLocks::Slot> RecordLocks::join(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto& slot = slots_[key];
  if (!slot) slot = std::make_shared<Slot>();
  ++slot->users;
  return slot;
}

void RecordLocks::leave(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = slots_.find(key);
  if (it != slots_.end() && --it->second->users == 0) slots_.erase(it);
}

base::Result<RecordLocks::Held> RecordLocks::lock(const base::Context& ctx, std::string_view key) {
  std::string k(key);
  std::shared_ptr<Slot> slot = join(k);
  {
    // Registered before slot->mu is taken: it runs at once when ctx is
    // done. It keeps the slot alive, since it may still run after the
    // registration is withdrawn.
    base::Context::Registration wake = ctx.onDone([slot] {
      std::lock_guard<std::mutex> l(slot->mu);
      slot->freed.notify_all();
    });
    std::unique_lock<std::mutex> l(slot->mu);
    slot->freed.wait(l, [&] { return !slot->held || ctx.done(); });
    if (!slot->held) {
      slot->held = true;
      return Held(this, std::move(k), std::move(slot));
    }
  }
  leave(k);
  return ctx.err();
}

std::optional<RecordLocks::Held> RecordLocks::tryLock(std::string_view key) {
  std::string k(key);
  std::lock_guard<std::mutex> l(mu_);
  auto& slot = slots_[k];
  if (!slot) slot = std::make_shared<Slot>();
  {
    std::lock_guard<std::mutex> s(slot->mu);
    if (!slot->held) {
      slot->held = true;
      ++slot->users;
      return Held(this, std::move(k), slot);
    }
  }
  return std::nullopt;
}

size_t RecordLocks::inUse() const {
  std::lock_guard<std::mutex> l(mu_);
  return slots_.size();
}

}  // namespace orvane::plugin
