#include "platform/runtime/keyed_lock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::rt {
namespace {

using namespace std::chrono_literals;

// The holders of one key go one after the other in arrival order; another
// key's holder does not wait for them. Each holds across a wait on the
// manual time, so the order is the lock's alone.
TEST(KeyedLock, OneKeyInArrivalOrderOtherKeysFree) {
  auto time = std::make_shared<ManualTime>();
  testing::TestLoop loop(time);
  KeyedLock<int> lock;
  std::vector<std::string> log;
  auto holder = [](KeyedLock<int>& l, const ManualTime& time, std::vector<std::string>& log, int key,
                   std::string name, Duration hold) -> awaitable<void> {
    auto g = co_await l.lock(key);
    log.push_back(name + "+");
    co_await time.sleep_for(hold);
    log.push_back(name + "-");
  };
  std::vector<std::future<void>> f;
  f.push_back(loop.spawn(holder(lock, *time, log, 1, "a1", 3ms)));
  f.push_back(loop.spawn(holder(lock, *time, log, 1, "a2", 1ms)));
  f.push_back(loop.spawn(holder(lock, *time, log, 2, "b1", 1ms)));
  f.push_back(loop.spawn(holder(lock, *time, log, 1, "a3", 1ms)));
  loop.settle();
  EXPECT_EQ(log, (std::vector<std::string>{"a1+", "b1+"}));
  EXPECT_EQ(lock.keys(), 2u);
  EXPECT_FALSE(lock.try_lock(1)) << "taken past the holder and its waiters";
  for (auto& x : f) loop.wait(x);
  EXPECT_EQ(log, (std::vector<std::string>{"a1+", "b1+", "b1-", "a1-", "a2+", "a2-", "a3+", "a3-"}));
  // Nobody works on a key any more: no entry is kept.
  EXPECT_EQ(lock.keys(), 0u);
  auto g = lock.try_lock(1);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->key(), 1);
  EXPECT_EQ(lock.keys(), 1u);
  g->unlock();
  EXPECT_FALSE(g->held());
  EXPECT_EQ(lock.keys(), 0u);
}

// A waiter whose wait is cancelled leaves: the next waiter gets the turn
// after the holder, and the key's entry goes with the last of them. A guard
// may outlive the lock.
TEST(KeyedLock, CancelledWaiterLeavesAndGuardOutlivesTheLock) {
  testing::TestLoop loop;
  auto lock = std::make_unique<KeyedLock<std::string>>();
  std::optional<KeyedLock<std::string>::Guard> held = lock->try_lock("k");
  ASSERT_TRUE(held);
  auto waiter = [](KeyedLock<std::string>& l, std::vector<std::string>& log,
                   std::string name) -> awaitable<void> {
    auto g = co_await l.lock("k");
    log.push_back(name);
  };
  std::vector<std::string> log;
  asio::cancellation_signal sig;
  bool cancelled = false;
  asio::co_spawn(
      loop.executor(), waiter(*lock, log, "cancelled"),
      asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { cancelled = bool(e); }));
  std::future<void> next = loop.spawn(waiter(*lock, log, "next"));
  loop.settle();
  sig.emit(asio::cancellation_type::terminal);
  loop.settle();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(log.empty());
  held.reset();
  loop.wait(next);
  EXPECT_EQ(log, std::vector<std::string>{"next"});
  EXPECT_EQ(lock->keys(), 0u);

  std::optional<KeyedLock<std::string>::Guard> last = lock->try_lock("k");
  ASSERT_TRUE(last);
  lock.reset();
  last.reset();
}

// Holders on every thread over a few keys: never two in one key's turn at
// once, every holder gets its turn, and no entry is left.
TEST(KeyedLockStress, OneHolderPerKeyAcrossThreads) {
  Runtime rt(4);
  KeyedLock<int> lock;
  constexpr int kKeys = 3;
  std::array<std::atomic<int>, kKeys> inside{};
  std::atomic<int> overlaps{0};
  auto holder = [](KeyedLock<int>& l, std::array<std::atomic<int>, kKeys>& inside, std::atomic<int>& overlaps,
                   int key) -> awaitable<int> {
    for (int i = 0; i < 50; ++i) {
      auto g = co_await l.lock(key);
      if (inside[size_t(key)].fetch_add(1) != 0) overlaps.fetch_add(1);
      co_await testing::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 1 : 0));
      inside[size_t(key)].fetch_sub(1);
    }
    co_return key;
  };
  std::vector<std::future<int>> f;
  for (int i = 0; i < 12; ++i)
    f.push_back(asio::co_spawn(rt.executor(), holder(lock, inside, overlaps, i % kKeys), asio::use_future));
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].get(), int(i % kKeys));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(lock.keys(), 0u);
}

}  // namespace
}  // namespace nusk::rt
