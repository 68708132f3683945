#include "platform/runtime/rwlock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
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
// readers that arrive after it; waiting readers in a row enter together.
TEST(RwLock, FairInArrivalOrder) {
  Runtime rt(1);
  RwLock<std::vector<std::string>> lock;
  std::vector<std::string> log;
  auto first = lock.try_read();
  auto reader = [](RwLock<std::vector<std::string>>& l, std::vector<std::string>& log,
                   std::string name) -> awaitable<void> {
    auto g = co_await l.read();
    log.push_back(name + "+");
    co_await testing::sleep_for(2ms);
    log.push_back(name + "-");
  };
  auto writer = [](RwLock<std::vector<std::string>>& l, std::vector<std::string>& log,
                   std::string name) -> awaitable<void> {
    auto g = co_await l.write();
    log.push_back(name + "+");
    co_await testing::sleep_for(1ms);
    log.push_back(name + "-");
  };
  auto ex = rt.executor(0);
  std::vector<std::future<void>> f;
  f.push_back(asio::co_spawn(ex, writer(lock, log, "w1"), asio::use_future));
  f.push_back(asio::co_spawn(ex, reader(lock, log, "r1"), asio::use_future));
  f.push_back(asio::co_spawn(ex, reader(lock, log, "r2"), asio::use_future));
  f.push_back(asio::co_spawn(ex, writer(lock, log, "w2"), asio::use_future));
  std::this_thread::sleep_for(5ms);
  asio::post(ex, [&] { first.reset(); });
  for (auto& x : f) x.get();
  std::vector<std::string> want{"w1+", "w1-", "r1+", "r2+", "r1-", "r2-", "w2+", "w2-"};
  EXPECT_EQ(log, want);
}

// A queued writer that is cancelled leaves the queue and lets the readers
// behind it in.
TEST(RwLock, CancelledWriterUnblocksLaterReaders) {
  Runtime rt(2);
  RwLock<int> lock(0);
  auto held = lock.try_read();
  asio::cancellation_signal sig;
  std::promise<bool> writer_aborted;
  auto writer = [](RwLock<int>& l) -> awaitable<void> { auto g = co_await l.write(); };
  asio::co_spawn(
      rt.executor(0), writer(lock),
      asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { writer_aborted.set_value(!!e); }));
  auto reader = [](RwLock<int>& l) -> awaitable<int> { co_return *co_await l.read(); };
  // Same context as the writer, spawned after it: it queues behind it.
  auto late = asio::co_spawn(rt.executor(0), reader(lock), asio::use_future);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(late.wait_for(0ms), std::future_status::timeout);
  asio::post(rt.executor(0), [&] { sig.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(writer_aborted.get_future().get());
  EXPECT_EQ(late.get(), 0);
  held.reset();
  EXPECT_TRUE(lock.try_write());
}

// Many tasks on every thread increment under the write lock with a co_await
// inside the critical section and check under read locks that no writer is
// in: the count comes out exact and no reader sees a half-done update.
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
