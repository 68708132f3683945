/*
 * Exercises the timer at three levels: the ratchet clock over a settable source, the process-wide
 * timer over real time, and timer threads over manual time. The process-wide timer lives as long
 * as the process, so the test that checks its thread's name must be the first to touch the handle;
 * the later tests share that timer. The real-time tests allow slack in their bounds. The
 * manual-time tests first wait until the timer thread is parked on the source, then advance it and
 * poll for results.
 */
#include "components/nusk_system/src/timer/timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "components/nusk_system/src/thread/thread.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk_system::system_mod::timer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A source clock the test moves by hand, backwards too. It starts well above zero so that an
// instant before the base can be set.
class FakeClock : public nusk::timer::Clock {
 public:
  Instant now() const override { return t; }
  Instant t = Instant(100s);
};

TEST(RatchetClock, WholeMillisecondsThatNeverGoBack) {
  auto src = std::make_shared<FakeClock>();
  RatchetClock c(src);
  const Instant base = src->t;
  EXPECT_EQ(c.now(), base);
  // 1500 us is one whole millisecond and a rest, and the rest is dropped: the clock reads base + 1
  // ms.
  src->t = base + 1500us;
  EXPECT_EQ(c.now(), base + 1ms);
  src->t = base + 1999us;
  EXPECT_EQ(c.now(), base + 1ms);  // same whole millisecond
  src->t = base + 7ms;
  EXPECT_EQ(c.now(), base + 7ms);
  src->t = base + 3ms;  // the source went back
  EXPECT_EQ(c.now(), base + 7ms);
  // The elapsed time is negative here. It must lose against the 7 ms already reported and not turn
  // into a huge unsigned count.
  src->t = base - 1s;  // before the base instant
  EXPECT_EQ(c.now(), base + 7ms);
}

// Compares the full name, so "timer::worker" does not count as "timer".
size_t timer_threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& [tid, v] : *thread::THREAD_NAME_HASHMAP.lock()) n += v == name;
  return n;
}

TEST(GlobalTimer, FirstAccessStartsOneThreadWithTheSpawnersTag) {
  TimerHandle from_worker;
  // The tag comes from the thread that makes the first access: from "pool::worker" the timer
  // thread gets "timer" + "::" + "worker".
  auto h = nusk::thread::Builder().name("pool::worker").spawn([&] { from_worker = *GLOBAL_TIMER_HANDLE; });
  // Joining before the other threads start makes the worker's access the first one for certain.
  ASSERT_TRUE(h->join().has_value());
  std::vector<std::thread> others;
  std::vector<TimerHandle> seen(4);
  for (int i = 0; i < 4; ++i) others.emplace_back([&, i] { seen[i] = *GLOBAL_TIMER_HANDLE; });
  for (auto& t : others) t.join();
  EXPECT_TRUE(from_worker.valid());
  // Equal handles mean that the four racing threads reached the timer the worker started.
  for (const auto& s : seen) EXPECT_EQ(s, from_worker);
  EXPECT_EQ(timer_threads_named("timer::worker"), 1u);
  // The timer thread must also be registered with the allocator's thread map, under its full name.
  bool accessor = false;
  for (const auto& [id, acc] : *quarn_alloc::imp::THREAD_MEMORY_MAP.lock())
    accessor = accessor || acc.thread_name == "timer::worker";
  EXPECT_TRUE(accessor);

  // Started from the main thread, which has no tag, the name is the plain one.
  auto plain = start_timer_thread("timer", std::make_shared<SystemClock>());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(timer_threads_named("timer"), 1u);
}

// 100 coroutines on four contexts wait 1 to 5 ms each on the one timer. Each context is run by a
// single thread, so an unchanged thread id after the wait shows that the coroutine resumed on its
// own executor.
TEST(GlobalTimer, DelaysResumeCoroutinesOnTheirOwnThreads) {
  constexpr int kContexts = 4, kPerContext = 25;
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::atomic<int> done{0}, wrong_thread{0}, failed{0};
  for (int i = 0; i < kContexts; ++i) ctxs.push_back(std::make_unique<asio::io_context>());
  for (int c = 0; c < kContexts; ++c) {
    for (int k = 0; k < kPerContext; ++k) {
      auto body = [&, k]() -> asio::awaitable<void> {
        auto me = std::this_thread::get_id();
        auto start = std::chrono::steady_clock::now();
        auto st = co_await GLOBAL_TIMER_HANDLE->delay_for(std::chrono::milliseconds(1 + k % 5));
        // The timer's clock drops fractions of a millisecond, so a wait can end up to 1 ms early.
        // A start at 0.9 ms reads as 0, and a 1 ms delay is then due after 0.1 ms of real time.
        if (!st || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1 + k % 5) - 1ms)
          ++failed;
        if (std::this_thread::get_id() != me) ++wrong_thread;
        ++done;
      };
      // co_spawn keeps its own copy of the lambda, which the coroutine needs because its k lives
      // there and not in this loop.
      asio::co_spawn(*ctxs[c], body, asio::detached);
    }
  }
  // The threads start after the spawning is done: run() on a context without work would return at
  // once.
  std::vector<std::thread> ts;
  for (auto& c : ctxs) ts.emplace_back([&c] { c->run(); });  // returns when its waits are done
  for (auto& t : ts) t.join();
  EXPECT_EQ(done.load(), kContexts * kPerContext);
  EXPECT_EQ(wrong_thread.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

TEST(GlobalTimer, CancelledDelayEndsAtOnce) {
  nusk::rt::testing::TestLoop loop;
  asio::cancellation_signal sig;
  // Stays empty if the coroutine never gets past the wait, which tells that case apart from a wait
  // that ended with an error.
  std::optional<nusk::Status> result;
  auto body = [&]() -> asio::awaitable<void> { result = co_await GLOBAL_TIMER_HANDLE->delay_for(1h); };
  auto ended = asio::co_spawn(loop.io(), body, asio::bind_cancellation_slot(sig.slot(), asio::use_future));
  // The signal is emitted from the loop itself, 2 ms in, when the one-hour delay is already
  // pending.
  asio::steady_timer t(loop.io(), 2ms);
  t.async_wait([&](auto) { sig.emit(asio::cancellation_type::terminal); });
  auto start = std::chrono::steady_clock::now();
  loop.wait(ended);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "the delay was canceled");
  // A loose bound for slow machines, still far below the hour the delay would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A timer thread over manual time: its waits follow the source, not the
// real clock, and complete in deadline order on the waiters' executors.
struct ManualTimerThread : ::testing::Test {
  // Declared before the handle, whose initializer uses it: members are initialized in declaration
  // order.
  std::shared_ptr<nusk::rt::ManualTime> time = std::make_shared<nusk::rt::ManualTime>();
  TimerHandle h = *start_timer_thread("mtimer", std::make_shared<SystemClock>(time));
  nusk::rt::testing::TestLoop loop;

  // Settles the loop (real time, bounded: the timer thread completes the
  // waits from outside) until `done()`.
  template <class Pred>
  bool until(Pred done) {
    return nusk::rt::testing::eventually([&] {
      loop.settle();
      return done();
    });
  }
};

TEST_F(ManualTimerThread, DelaysFollowTheSourceInDeadlineOrder) {
  std::vector<int> order;
  const auto me = std::this_thread::get_id();
  const Instant t0 = h.now();
  // Spawned out of order, so that completion in spawning order would not pass.
  for (int k : {3, 1, 2}) {
    auto body = [&, k]() -> asio::awaitable<void> {
      auto st = co_await h.delay_until(t0 + k * 1s);
      // A failed wait or a resume on a foreign thread adds nothing, and the size checks below then
      // fail.
      if (st && std::this_thread::get_id() == me) order.push_back(k);
    };
    asio::co_spawn(loop.io(), body, asio::detached);
  }
  loop.settle();
  ASSERT_TRUE(nusk::rt::testing::await_waiters(*time, 1));  // the thread waits for the earliest
  loop.settle();
  EXPECT_TRUE(order.empty());
  // 2.5 s passes the deadlines at 1 s and 2 s but not the one at 3 s; the next 500 ms reach it
  // exactly.
  time->advance(2500ms);
  ASSERT_TRUE(until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  time->advance(500ms);
  ASSERT_TRUE(until([&] { return order.size() == 3; }));
  EXPECT_EQ(order.back(), 3);
}

TEST_F(ManualTimerThread, IntervalKeepsItsScheduleWhenLate) {
  std::vector<Instant> ticks;
  // With a period of 3 ms the ticks are due at 2, 5 and 8 ms after the start.
  Instant first = h.now() + 2ms;
  auto body = [&]() -> asio::awaitable<void> {
    nusk::timer::Interval iv(h, first, 3ms);
    for (int i = 0; i < 3; ++i) {
      auto t = co_await iv.tick();
      if (!t) co_return;
      ticks.push_back(*t);
    }
  };
  asio::co_spawn(loop.io(), body, asio::detached);
  loop.settle();
  ASSERT_TRUE(nusk::rt::testing::await_waiters(*time, 1));
  time->advance(2ms);
  ASSERT_TRUE(until([&] { return ticks.size() == 1; }));
  // The source now stands at 12 ms. The ticks still return their scheduled instants, 5 and 8 ms,
  // and not the time at which they fired.
  time->advance(10ms);  // the next two ticks are late: both fire at once
  ASSERT_TRUE(until([&] { return ticks.size() == 3; }));
  EXPECT_EQ(ticks, (std::vector<Instant>{first, first + 3ms, first + 6ms}));
}

// This handle has no thread behind it, so the one-hour delay can end only through the shut-down
// error.
TEST(Timer, ShutDownTimerEndsEveryWait) {
  auto h = nusk::timer::Timer::shut_down_handle(std::make_shared<SystemClock>());
  nusk::rt::testing::TestLoop loop;
  std::optional<nusk::Status> result;
  auto body = [&]() -> asio::awaitable<void> { result = co_await h.delay_for(1h); };
  loop.run(body());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "the timer has shut down");
}

}  // namespace
}  // namespace nusk_system::system_mod::timer
