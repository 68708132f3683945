#pragma once
// An exclusive turn per key: the holders of one key go one after the other,
// in arrival order (an RwLock taken for writing), while different keys do not
// wait for each other. A key's entry lives while someone holds or waits for
// its turn and goes with the last of them, so the lock keeps no state for the
// keys nobody works on. Safe across threads; a guard may be held across
// co_await and outlive the KeyedLock.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/rwlock.hpp"

namespace nusk::rt {

template <class Key, class Compare = std::less<Key>>
class KeyedLock {
  struct Slot {
    RwLock<int> turn{0};
    size_t users = 0;  // holders and waiters, under State::mu
  };
  struct State {
    std::mutex mu;
    std::map<Key, std::shared_ptr<Slot>, Compare> slots;
  };

  // One holder or waiter of a key's slot; the last one to go takes the slot
  // out of the map.
  class Claim {
   public:
    Claim(std::shared_ptr<State> state, Key key) : state_(std::move(state)), key_(std::move(key)) {
      std::lock_guard lock(state_->mu);
      std::shared_ptr<Slot>& slot = state_->slots[key_];
      if (!slot) slot = std::make_shared<Slot>();
      ++slot->users;
      slot_ = slot;
    }
    Claim(Claim&& other) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      if (--slot_->users == 0) state_->slots.erase(key_);
    }
    Slot& slot() const { return *slot_; }
    const Key& key() const { return key_; }

   private:
    std::shared_ptr<State> state_;
    Key key_;
    std::shared_ptr<Slot> slot_;
  };

 public:
  // The turn of one key, held until the guard goes (or unlock()).
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    const Key& key() const { return claim_->key(); }
    bool held() const { return held_.has_value(); }
    // Gives the turn to the next waiter now.
    void unlock() {
      held_.reset();
      claim_.reset();
    }

   private:
    friend class KeyedLock;
    Guard(std::optional<Claim> claim, WriteGuard<int> held)
        : claim_(std::move(claim)), held_(std::move(held)) {}
    // Declared first, so that the turn is released before the claim goes.
    std::optional<Claim> claim_;
    std::optional<WriteGuard<int>> held_;
  };

  KeyedLock() = default;
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;

  // Waits for the turn of `key` behind its earlier holders and waiters.
  boost::asio::awaitable<Guard> lock(Key key) {
    std::optional<Claim> claim;
    claim.emplace(state_, std::move(key));
    WriteGuard<int> held = co_await claim->slot().turn.write();
    co_return Guard(std::move(claim), std::move(held));
  }
  // The turn of `key` when nobody holds or waits for it.
  std::optional<Guard> try_lock(Key key) {
    std::optional<Claim> claim;
    claim.emplace(state_, std::move(key));
    std::optional<WriteGuard<int>> held = claim->slot().turn.try_write();
    if (!held) return std::nullopt;
    return Guard(std::move(claim), std::move(*held));
  }
  // The keys someone holds or waits for.
  size_t keys() const {
    std::lock_guard lock(state_->mu);
    return state_->slots.size();
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nusk::rt
