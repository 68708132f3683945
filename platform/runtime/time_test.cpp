/*
 * Exercises a clock moved by hand together with io_contexts that the tests poll themselves, so the
 * hours in these deadlines pass without real sleeping. Moving the clock only posts completions to
 * a wait's executor; a later poll() runs them, so the tests alternate the two. Coroutine tests
 * poll before moving the clock, because a wait is parked only once the body has reached its
 * co_await.
 */
#include "platform/runtime/time.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/interval.hpp"
#include "platform/runtime/select.hpp"

namespace nusk::rt {
namespace {

using namespace std::chrono_literals;

TEST(ManualTime, ReleasesDueWaitsInDeadlineOrderOnTheirExecutors) {
  auto time = std::make_shared<ManualTime>();
  asio::io_context a, b;
  std::vector<std::string> order;
  auto t0 = time->mono_now();
  auto bound = [&](asio::io_context& ctx, Duration d, std::string name) {
    time->wait_until(t0 + d, ctx.get_executor(), {}, [&, name](error_code ec) {
      EXPECT_FALSE(ec);
      // Holds only while ctx runs handlers on this thread, so it fails if advance() runs the
      // completion inline.
      EXPECT_TRUE(ctx.get_executor().running_in_this_thread());
      order.push_back(name);
    });
  };
  bound(a, 30ms, "a30");
  bound(b, 10ms, "b10");
  bound(a, 20ms, "a20");
  bound(b, 50ms, "b50");
  EXPECT_EQ(time->waiters(), 4u);
  EXPECT_EQ(time->next_deadline(), t0 + 10ms);

  time->advance(30ms);
  EXPECT_EQ(time->mono_now(), t0 + 30ms);
  EXPECT_TRUE(order.empty());  // released, not yet run
  // b10 comes first because b is polled first. Only a20 before a30 shows the release order, as
  // both were posted to a.
  b.poll();
  a.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"b10", "a20", "a30"}));
  EXPECT_EQ(time->waiters(), 1u);

  EXPECT_TRUE(time->advance_to_next());
  EXPECT_EQ(time->mono_now(), t0 + 50ms);
  b.restart();  // it ran out of work after the first poll
  b.poll();
  EXPECT_EQ(order.back(), "b50");
  EXPECT_FALSE(time->advance_to_next());
}

TEST(ManualTime, WallFollowsMonotonicAndCanBeSetAlone) {
  auto time = std::make_shared<ManualTime>();
  auto w0 = time->wall_now();
  auto m0 = time->mono_now();
  time->advance(5s);
  EXPECT_EQ(time->wall_now(), w0 + 5s);
  time->set_wall(w0 - 1h);
  time->advance(-3s);  // ignored
  // -3s is clamped to zero, so the target equals the current reading and the wall clock keeps the
  // value set_wall() gave it.
  EXPECT_EQ(time->mono_now(), m0 + 5s);
  EXPECT_EQ(time->wall_now(), w0 - 1h);
}

TEST(ManualTime, CancelledSleepThrowsAndLeavesNothingParked) {
  auto time = std::make_shared<ManualTime>();
  asio::io_context ctx;
  asio::cancellation_signal sig;
  std::string outcome;
  auto body = [time, &outcome]() -> awaitable<void> {
    try {
      co_await time->sleep_for(1h);
      outcome = "woke";
    } catch (const boost::system::system_error& e) {
      outcome = e.code() == asio::error::operation_aborted ? "aborted" : "other";
    }
  };
  asio::co_spawn(ctx, body(), asio::bind_cancellation_slot(sig.slot(), asio::detached));
  ctx.poll();
  ASSERT_EQ(time->waiters(), 1u);
  // Coroutines started by co_spawn react by default to terminal cancellation only. The wait is
  // erased and its completion posted with operation_aborted, so the next poll resumes the body
  // with the exception.
  sig.emit(asio::cancellation_type::terminal);
  ctx.poll();
  EXPECT_EQ(outcome, "aborted");
  EXPECT_EQ(time->waiters(), 0u);
  time->advance(2h);  // nothing left to release
  ctx.poll();
  EXPECT_EQ(outcome, "aborted");
}

// A coroutine that owns the source and sleeps on it forms a cycle (source ->
// wait -> frame -> source); the shutdown of the context the wait completes on
// must break it, as it does for a real timer, and leave waits completing
// elsewhere parked.
TEST(ManualTime, ContextShutdownDestroysTheWaitsParkedOnIt) {
  auto time = std::make_shared<ManualTime>();
  std::weak_ptr<ManualTime> weak = time;
  asio::io_context other;
  bool other_done = false;
  time->wait_until(time->mono_now() + 2h, other.get_executor(), {}, [&](error_code ec) {
    EXPECT_FALSE(ec);
    other_done = true;
  });
  {
    asio::io_context ctx;
    // The source is a parameter, so the coroutine frame holds its own reference; a capture would
    // stay in the closure and form no cycle.
    auto owner = [](std::shared_ptr<ManualTime> t) -> awaitable<void> { co_await t->sleep_for(1h); };
    asio::co_spawn(ctx, owner(time), asio::detached);
    ctx.poll();
    ASSERT_EQ(time->waiters(), 2u);
  }
  EXPECT_EQ(time->waiters(), 1u);
  time->advance(3h);
  other.poll();
  EXPECT_TRUE(other_done);
  time.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(ManualTime, PastDeadlineCompletesAtOnce) {
  auto time = std::make_shared<ManualTime>();
  asio::io_context ctx;
  bool done = false;
  time->wait_until(time->mono_now() - 1s, ctx.get_executor(), {}, [&](error_code ec) {
    EXPECT_FALSE(ec);
    done = true;
  });
  // A deadline at or before the clock is not parked, yet its completion is still posted: it runs
  // in poll(), not inside wait_until().
  EXPECT_EQ(time->waiters(), 0u);
  ctx.poll();
  EXPECT_TRUE(done);
}

TEST(ManualTime, IntervalBurstAndSkip) {
  struct Case {
    MissedTick mode;
    std::vector<Duration> want;  // offsets of the ticks after a 35ms stall
  };
  // The consumer returns at 35ms, when 10, 20 and 30 have passed. Burst hands out all three before
  // 40; Skip hands out 10, drops 20 and 30, and resumes on the 10ms grid at 40.
  for (auto c : {Case{MissedTick::Burst, {0ms, 10ms, 20ms, 30ms, 40ms}},
                 Case{MissedTick::Skip, {0ms, 10ms, 40ms, 50ms, 60ms}}}) {
    auto time = std::make_shared<ManualTime>();
    asio::io_context ctx;
    auto t0 = time->mono_now();
    std::vector<Duration> got;
    auto body = [&]() -> awaitable<void> {
      Interval iv(time, ctx.get_executor(), 10ms, c.mode);
      got.push_back(co_await iv.tick() - t0);
      co_await time->sleep_for(35ms);  // a consumer that was slow
      for (int i = 0; i < 4; ++i) got.push_back(co_await iv.tick() - t0);
    };
    asio::co_spawn(ctx, body(), asio::detached);
    // Steps of 5ms land exactly on 35ms; a 10ms step would wake the sleeper with the clock already
    // at 40. Twenty steps reach 100ms, past the last expected tick, and the cap ends the loop if
    // ticks stop coming.
    for (int i = 0; i < 20 && got.size() < c.want.size(); ++i) {
      ctx.poll();
      if (ctx.stopped()) ctx.restart();
      time->advance(5ms);
    }
    ctx.poll();
    EXPECT_EQ(got, c.want) << int(c.mode);
  }
}

TEST(ManualTime, IntervalRefusesZeroPeriod) {
  auto time = std::make_shared<ManualTime>();
  asio::io_context ctx;
  EXPECT_THROW(Interval(time, ctx.get_executor(), 0ms), std::invalid_argument);
  EXPECT_THROW(Interval(time, ctx.get_executor(), -1ms), std::invalid_argument);
}

TEST(ManualTime, SleepAsSelectSource) {
  auto time = std::make_shared<ManualTime>();
  asio::io_context ctx;
  int winner = -1;
  auto body = [&]() -> awaitable<void> {
    Sleep long_one(time, 1h), short_one(time, 1s);
    winner = int(co_await select(SelectOrder::InOrder, long_one, short_one));
  };
  asio::co_spawn(ctx, body(), asio::detached);
  ctx.poll();
  // One millisecond short of the 1s deadline, so winner keeps its initial -1. The next 1ms reaches
  // the deadline exactly, which counts as due.
  time->advance(999ms);
  ctx.poll();
  EXPECT_EQ(winner, -1);
  time->advance(1ms);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(winner, 1);
  EXPECT_EQ(time->waiters(), 0u);  // the losing wait was cancelled
}

}  // namespace
}  // namespace nusk::rt
