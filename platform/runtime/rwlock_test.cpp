#include "platform/runtime/rwlock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::rt {
namespace {

using namespace std::chrono_literals;

TEST(RwLock, ReadersShareWritersExclude) {
  RwLock<int> lock(1);
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(**r1, 1);
  EXPECT_FALSE(lock.try_write());
  r1.reset();
  r2->unlock();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  **w = 2;
  EXPECT_FALSE(lock.try_read());
  w.reset();
  EXPECT_EQ(**lock.try_read(), 2);
}

// Arrival order is kept: a writer waiting behind readers holds back the
// readers that arrive after it; waiting readers in a row enter together. The
// holders hold across a wait on the manual time, so the order is the lock's
// alone.
TEST(RwLock, FairInArrivalOrder) {
  auto time = std::make_shared<ManualTime>();
  testing::TestLoop loop(time);
  RwLock<int> lock;
  std::vector<std::string> log;
  auto first = lock.try_read();
  auto holder = [](RwLock<int>& l, const ManualTime& time, std::vector<std::string>& log, std::string name,
                   bool write, Duration hold) -> awaitable<void> {
    if (write) {
      auto g = co_await l.write();
      log.push_back(name + "+");
      co_await time.sleep_for(hold);
      log.push_back(name + "-");
    } else {
      auto g = co_await l.read();
      log.push_back(name + "+");
      co_await time.sleep_for(hold);
      log.push_back(name + "-");
    }
  };
  std::vector<std::future<void>> f;
  f.push_back(loop.spawn(holder(lock, *time, log, "w1", true, 1ms)));
  f.push_back(loop.spawn(holder(lock, *time, log, "r1", false, 2ms)));
  f.push_back(loop.spawn(holder(lock, *time, log, "r2", false, 3ms)));
  f.push_back(loop.spawn(holder(lock, *time, log, "w2", true, 1ms)));
  loop.settle();
  // All four wait behind the first reader, in arrival order.
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(lock.has_waiters());
  first.reset();
  for (auto& x : f) loop.wait(x);
  std::vector<std::string> want{"w1+", "w1-", "r1+", "r2+", "r1-", "r2-", "w2+", "w2-"};
  EXPECT_EQ(log, want);
}

// A queued writer that is cancelled leaves the queue and lets the readers
// behind it in.
TEST(RwLock, CancelledWriterUnblocksLaterReaders) {
  testing::TestLoop loop;
  RwLock<int> lock(0);
  auto held = lock.try_read();
  asio::cancellation_signal sig;
  std::optional<bool> writer_aborted;
  auto writer = [](RwLock<int>& l) -> awaitable<void> { auto g = co_await l.write(); };
  asio::co_spawn(loop.io(), writer(lock), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) {
                   writer_aborted = !!e;
                 }));
  auto reader = [](RwLock<int>& l) -> awaitable<int> { co_return *co_await l.read(); };
  // Spawned after the writer: it queues behind it.
  auto late = loop.spawn(reader(lock));
  loop.settle();
  EXPECT_EQ(late.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(writer_aborted);
  // Emitted with the loop idle on this thread, the executor of the writer.
  sig.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(loop.settled_value(late), 0);
  EXPECT_EQ(writer_aborted, true);
  held.reset();
  EXPECT_TRUE(lock.try_write());
}

// Many tasks on every thread increment under the write lock with a co_await
// inside the critical section and check under read locks that no writer is
// in: the count comes out exact and no reader sees a half-done update.
// A write with a deadline: granted at once when free; granted when the
// holder lets go in time; none once the deadline comes first, and then the
// waiter behind it gets the lock as soon as it is free.
TEST(RwLock, WriteUntilEndsAtItsDeadline) {
  auto time = std::make_shared<ManualTime>();
  testing::TestLoop loop(time);
  RwLock<int> lock;
  auto until = [](RwLock<int>& l, TimeRef t, Duration d) -> awaitable<bool> {
    std::optional<WriteGuard<int>> g = co_await l.write_until(t, t->mono_now() + d);
    co_return g.has_value();
  };
  auto ready = [](const std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; };
  EXPECT_TRUE(loop.run(until(lock, time, 1s)));

  auto held = lock.try_read();
  auto in_time = loop.spawn(until(lock, time, 2s));
  loop.advance(1s);
  EXPECT_FALSE(ready(in_time));
  held.reset();
  loop.settle();
  ASSERT_TRUE(ready(in_time));
  EXPECT_TRUE(in_time.get());
  EXPECT_EQ(time->waiters(), 0u);  // its timer is gone

  held = lock.try_read();
  auto late = loop.spawn(until(lock, time, 2s));
  auto after = loop.spawn([](RwLock<int>& l) -> awaitable<bool> {
    auto g = co_await l.write();
    co_return true;
  }(lock));
  loop.advance(2s);
  ASSERT_TRUE(ready(late));
  EXPECT_FALSE(late.get());
  EXPECT_FALSE(ready(after));
  held.reset();
  loop.settle();
  EXPECT_TRUE(ready(after));
  // A deadline already past: none, without a wait.
  held = lock.try_read();
  EXPECT_FALSE(loop.run(until(lock, time, 0s)));
}

TEST(RwLockStress, MixedReadersWritersAcrossThreads) {
  Runtime rt(4);
  struct S {
    int count = 0;
    bool writing = false;
  };
  RwLock<S> lock;
  constexpr int kTasks = 16, kEach = 300;
  auto worker = [](RwLock<S>& l, int id) -> awaitable<bool> {
    bool ok = true;
    for (int i = 0; i < kEach; ++i) {
      if ((i + id) % 3 == 0) {
        auto g = co_await l.write();
        g->writing = true;
        int c = g->count;
        if (i % 16 == 0) co_await testing::sleep_for(0ms);
        g->count = c + 1;
        g->writing = false;
      } else {
        auto g = co_await l.read();
        ok = ok && !g->writing;
      }
    }
    co_return ok;
  };
  std::vector<std::future<bool>> f;
  for (int t = 0; t < kTasks; ++t)
    f.push_back(asio::co_spawn(rt.executor(), worker(lock, t), asio::use_future));
  int writes = 0;
  for (int t = 0; t < kTasks; ++t)
    for (int i = 0; i < kEach; ++i) writes += (i + t) % 3 == 0;
  for (auto& x : f) EXPECT_TRUE(x.get());
  EXPECT_EQ(lock.try_read().value()->count, writes);
}

}  // namespace
}  // namespace nusk::rt
