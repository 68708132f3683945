#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/queue.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::rt {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, RoundRobinOverOwnThreads) {
  Runtime rt(3);
  ASSERT_EQ(rt.size(), 3u);
  EXPECT_EQ(Runtime::global(), &rt);
  std::set<std::thread::id> ids;
  for (int i = 0; i < 6; ++i) {
    auto ex = rt.executor();
    auto id = [ex]() -> awaitable<std::thread::id> {
      if (!testing::on(ex)) throw std::runtime_error("not on its context");
      co_return std::this_thread::get_id();
    };
    ids.insert(asio::co_spawn(ex, id(), asio::use_future).get());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

// Under taskset or a container's cpuset the process may run on fewer
// processors than the machine has; the default is one io thread for each
// of them.
TEST(Runtime, DefaultThreadsFollowTheProcessorsTheProcessMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(available_processors(), size_t(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  size_t seen = available_processors();
  size_t threads = Runtime().size();
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(threads, 1u);
}

TEST(Runtime, BlockingWorkResumesOnCaller) {
  Runtime rt(2, 1);
  auto home = rt.executor(1);
  auto body = [home]() -> awaitable<bool> {
    auto caller = std::this_thread::get_id();
    auto other = co_await spawn_blocking([caller] { return std::this_thread::get_id() != caller; });
    co_await spawn_blocking([] {});
    co_return other&& testing::on(home);
  };
  EXPECT_TRUE(asio::co_spawn(home, body(), asio::use_future).get());
  auto thrower = []() -> awaitable<int> {
    co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("x"); });
  };
  EXPECT_THROW(rt.block_on(thrower()), std::runtime_error);
}

TEST(Runtime, RunOnHopsThereAndBackAndCarriesTheCallersCancellation) {
  Runtime rt(2);
  auto home = rt.executor(0);
  auto there = rt.executor(1);
  auto trip = [home, there]() -> awaitable<std::string> {
    auto where = [there]() -> awaitable<bool> { co_return testing::on(there); };
    bool ran_there = co_await run_on(there, where);
    auto nothing = []() -> awaitable<void> { co_return; };
    co_await run_on(there, nothing);
    auto fails = []() -> awaitable<int> { throw std::runtime_error("x"); };
    std::string thrown;
    try {
      co_await run_on(there, fails);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    co_return std::to_string(ran_there) + std::to_string(testing::on(home)) + thrown;
  };
  EXPECT_EQ(asio::co_spawn(home, trip(), asio::use_future).get(), "11x");

  // Aborting the caller ends the wait on the other thread; the caller ends
  // cancelled on its own thread.
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto waits = [seen, started, there]() -> awaitable<int> {
    try {
      // Set in the same turn of `there` that starts the wait.
      *started = true;
      co_await testing::sleep_for(1h);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted && testing::on(there)) *seen = 1;
      throw;
    }
    co_return 1;
  };
  auto caller = [there, waits]() -> awaitable<int> {
    auto r = co_await run_on(there, waits);
    co_return r;
  };
  auto h = spawn(home, caller());
  while (!started->load()) std::this_thread::sleep_for(1ms);
  h.abort();
  auto joiner = [h]() mutable -> awaitable<JoinResult<int>> { co_return co_await h.join(); };
  auto r = asio::co_spawn(home, joiner(), asio::use_future).get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled) << r.error().what;
  EXPECT_EQ(seen->load(), 1);
}

awaitable<int> fail_after_a_turn(int i) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error(std::to_string(i));
}

// The trips of a caller: the one it is on, and how many are over (the turn
// that resumed the caller with the trip's outcome has ended, and with it
// whatever that turn held).
struct Trips {
  std::atomic<int> current{0};
  std::atomic<int> over{0};
};

// An io executor that counts no work and, given trips and asked from another
// thread to run a completion, keeps that thread in its turn until the
// caller's current trip is over (at most 50 ms). The threads meet through
// relaxed atomics only, which order nothing for ThreadSanitizer: what the
// hand-off left on the other thread is released there after the caller is
// done with it, ordered by nothing unless the code under test orders it.
// Counted work would order them by accident, through the context's counter
// that both threads count on, and would hide a fault wherever it does not
// (the runtime's guards keep the contexts running).
template <class Inner>
class Lingering {
 public:
  Lingering(Inner inner, Trips* trips) : inner_(std::move(inner)), trips_(trips) {}

  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> Lingering<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), trips_};
  }
  Lingering require(asio::execution::outstanding_work_t::tracked_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    if (!trips_ || inner_.running_in_this_thread()) return inner_.execute(std::forward<F>(f));
    const int trip = trips_->current.load(std::memory_order_relaxed);
    inner_.execute(std::forward<F>(f));
    auto until = std::chrono::steady_clock::now() + 50ms;
    while (trips_->over.load(std::memory_order_relaxed) <= trip && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  bool operator==(const Lingering& o) const noexcept { return inner_ == o.inner_ && trips_ == o.trips_; }
  bool operator!=(const Lingering& o) const noexcept { return !(*this == o); }

 private:
  Inner inner_;
  Trips* trips_;
};

// An exception that a coroutine or a blocking call on another thread ended
// with reaches the caller as the caller's alone: the caller reads it
// (what()) and drops it, and nothing left on the other thread may release it
// last and destroy it there, out of any order the two threads share.
TEST(RuntimeStress, AnExceptionHandedBackIsTheCallersAlone) {
  Trips trips;
  Runtime rt(2, 1);
  Executor home = Lingering(rt.context(0).get_executor(), &trips);
  Executor there = Lingering(rt.context(1).get_executor(), nullptr);
  constexpr int kTrips = 300;
  auto is = [](const std::exception& e, int i) { return e.what() == std::to_string(i); };
  // The caller is a coroutine on `home`; `hop(i)` hands it the exception for i.
  auto from_home = [&](auto hop) {
    auto loop = [&, hop]() -> awaitable<int> {
      int matched = 0;
      for (int i = 0; i < kTrips; ++i) {
        const int trip = trips.current.load(std::memory_order_relaxed);
        try {
          co_await hop(i);
        } catch (const std::exception& e) {
          matched += is(e, i);
        }
        trips.current.store(trip + 1, std::memory_order_relaxed);
        asio::post(rt.context(0), [&trips, trip] { trips.over.store(trip + 1, std::memory_order_relaxed); });
      }
      co_return matched;
    };
    return asio::co_spawn(home, loop(), asio::use_future).get();
  };
  EXPECT_EQ(from_home([&](int i) { return run_on(there, [i] { return fail_after_a_turn(i); }); }), kTrips);
  EXPECT_EQ(from_home([](int i) {
              return spawn_blocking([i]() -> int { throw std::runtime_error(std::to_string(i)); });
            }),
            kTrips);
  // From a thread outside the runtime.
  int matched = 0;
  for (int i = 0; i < kTrips; ++i) {
    try {
      rt.block_on(fail_after_a_turn(i));
    } catch (const std::exception& e) {
      matched += is(e, i);
    }
  }
  EXPECT_EQ(matched, kTrips);
}

// A thread that cannot be started, at any point of the construction (io
// threads first, then the pool's), fails the build with the cause, after the
// threads already running have been stopped and joined.
TEST(Runtime, FailedThreadStartStopsTheStartedOnes) {
  for (int fail_at : {1, 2, 3, 4}) {
    SCOPED_TRACE(fail_at);
    std::atomic<int> running{0};
    int starts = 0;
    RuntimeOptions o{
        2, 2, [&](std::function<void()> body) {
          if (++starts == fail_at)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
          return std::thread([&running, body = std::move(body)] {
            ++running;
            body();
            --running;
          });
        }};
    auto rt = Runtime::build(std::move(o));
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().message(),
              std::make_error_code(std::errc::resource_unavailable_try_again).message());
    EXPECT_EQ(starts, fail_at);
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(Runtime::global(), nullptr);
  }
  // Built with the same starter but no failure, the pool's threads run work.
  auto rt = Runtime::build({1, 1, [](std::function<void()> body) { return std::thread(std::move(body)); }});
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt.value()->block_on(spawn_blocking([] { return 7; })), 7);
}

// Frames still suspended at shutdown, chained across contexts (one waits on a
// queue whose sender lives in a frame parked on a timer of another context),
// are destroyed without a crash or a leak.
TEST(Runtime, ShutdownDestroysSuspendedFrames) {
  auto flag = std::make_shared<int>(0);
  {
    Runtime rt(2);
    auto [tx, rx] = unbounded_channel<int>();
    auto [otx, orx] = oneshot<>();
    auto waiter = [](Receiver<int> r, std::shared_ptr<int> f) -> awaitable<void> {
      co_await r.recv();
      ++*f;
    };
    auto holder = [](Sender<int> s, OneshotSender<> o) -> awaitable<void> {
      co_await testing::sleep_for(1h);
      s.send(1);
      o.send();
    };
    auto parked = [](OneshotReceiver<> r) -> awaitable<void> { co_await r.recv(); };
    asio::co_spawn(rt.executor(0), waiter(std::move(rx), flag), asio::detached);
    asio::co_spawn(rt.executor(1), holder(std::move(tx), std::move(otx)), asio::detached);
    asio::co_spawn(rt.executor(0), parked(std::move(orx)), asio::detached);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(flag.use_count(), 1);
  EXPECT_EQ(*flag, 0);
}

// Wake-ups that one completion on a context makes for waiters of another
// context are handed over together and still run there, each on its own
// executor, in the order they were woken; the chain on the waker's own
// context goes on meanwhile.
TEST(Runtime, WakeUpsForAnotherContextRunThereInOrder) {
  Runtime rt(2);
  const Executor waker = rt.executor(0), home = rt.executor(1);
  constexpr int kWaiters = 100;  // more than one round's budget
  std::vector<OneshotSender<int>> txs;
  std::vector<int> order;
  std::atomic<int> parked{0}, wrong_thread{0};
  std::promise<void> all_ran;
  // Outlives the coroutines, which run on its captures.
  auto wait = [&, home](OneshotReceiver<int> r) -> awaitable<void> {
    ++parked;
    std::optional<int> v = co_await r.recv();
    if (!testing::on(home)) ++wrong_thread;
    order.push_back(v.value_or(-1));  // only the home thread touches it
    if (int(order.size()) == kWaiters) all_ran.set_value();
  };
  for (int i = 0; i < kWaiters; ++i) {
    auto [tx, rx] = oneshot<int>();
    txs.push_back(std::move(tx));
    asio::co_spawn(home, wait(std::move(rx)), asio::detached);
  }
  while (parked.load() < kWaiters) std::this_thread::sleep_for(1ms);
  // The sends run inside a completion of the waker's context (the wake-up of
  // `go`), and so does the one-shot the waker sends itself on the way.
  auto [go_tx, go_rx] = oneshot<>();
  auto [own_tx, own_rx] = oneshot<>();
  auto send_all = [&, waker](OneshotReceiver<Unit> go, OneshotReceiver<Unit> own) -> awaitable<bool> {
    co_await go.recv();
    own_tx.send(Unit{});
    for (int i = 0; i < kWaiters; ++i) txs[i].send(i);
    std::optional<Unit> got = co_await own.recv();
    co_return got.has_value() && testing::on(waker);
  };
  std::future<bool> sent =
      asio::co_spawn(waker, send_all(std::move(go_rx), std::move(own_rx)), asio::use_future);
  go_tx.send(Unit{});
  EXPECT_TRUE(sent.get());
  ASSERT_EQ(all_ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wrong_thread.load(), 0);
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(Task, AbortEndsAWaitingTask) {
  Runtime rt(2);
  auto h = spawn(rt.executor(0), []() -> awaitable<int> {
    co_await testing::sleep_for(1h);
    co_return 1;
  }());
  EXPECT_FALSE(h.is_finished());
  h.abort();
  auto joiner = [h]() mutable -> awaitable<JoinResult<int>> { co_return co_await h.join(); };
  auto r = asio::co_spawn(rt.executor(1), joiner(), asio::use_future).get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
}

TEST(Task, JoinGivesResultAndAbortAfterEndIsHarmless) {
  Runtime rt(2);
  auto h = spawn([]() -> awaitable<int> { co_return 42; }());
  auto failing = spawn([]() -> awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  auto joiner = [](TaskHandle<int> a, TaskHandle<void> b) -> awaitable<bool> {
    auto ra = co_await a.join();
    a.abort();
    auto rb = co_await b.join();
    co_return ra == 42 && !rb && !rb.error().cancelled && rb.error().what == "boom";
  };
  EXPECT_TRUE(rt.block_on(joiner(h, failing)));
}

TEST(TaskStress, AbortRacesCompletion) {
  Runtime rt(4);
  constexpr int kTasks = 2000;
  std::vector<TaskHandle<int>> hs;
  for (int i = 0; i < kTasks; ++i) {
    hs.push_back(spawn(rt.executor(), [](int i) -> awaitable<int> {
      if (i % 3) co_await testing::sleep_for(std::chrono::milliseconds(i % 2));
      co_return i;
    }(i)));
    if (i % 2) hs.back().abort();
  }
  auto joiner = [&hs]() -> awaitable<int> {
    int ok = 0;
    for (size_t i = 0; i < hs.size(); ++i) {
      auto r = co_await hs[i].join();
      if (r ? *r == int(i) : (i % 2 && r.error().cancelled)) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(rt.block_on(joiner()), kTasks);
}

}  // namespace
}  // namespace nusk::rt
