/*
 * Checks that the queue keeps its order, loses nothing and closes from either end. The basic rules
 * run on a test loop or with no executor; resumption, cancellation and load run on a Runtime, with
 * messages coming in from other threads. Those tests get their results back through futures,
 * promises or block_on.
 */
#include "platform/runtime/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <future>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::rt {
namespace {

TEST(Queue, FifoAndClosesWhenLastSenderGoes) {
  testing::TestLoop loop;
  auto [tx, rx] = unbounded_channel<int>();
  auto tx2 = tx;
  // Even numbers go through tx2 and odd ones through tx, so the expected 0 to 4 shows one order
  // across both copies.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE((i % 2 ? tx : tx2).send(i));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());  // tx2 still alive
  { auto gone = std::move(tx2); }
  auto body = [&rx]() -> awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  };
  EXPECT_EQ(loop.run(body()), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(rx.is_closed());
}

TEST(Queue, ReceiverGoneFailsSendsAndDropsQueued) {
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(item));
  EXPECT_EQ(item.use_count(), 2);
  rx.close();
  EXPECT_EQ(item.use_count(), 1);  // destroyed unhandled
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(item));
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_FALSE(Sender<int>().send(1));
}

TEST(Queue, WaiterResumesOnItsOwnExecutor) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  auto home = rt.executor(0);
  auto body = [&, home]() -> awaitable<bool> {
    auto v = co_await rx.recv();
    co_return v == 7 && testing::on(home);
  };
  auto fut = asio::co_spawn(home, body(), asio::use_future);
  auto send = [&]() -> awaitable<void> {
    // Gives recv time to find the queue empty and suspend; with the message already queued it
    // would return without a resumption to check.
    co_await testing::sleep_for(std::chrono::milliseconds(5));
    tx.send(7);
  };
  asio::co_spawn(rt.executor(1), send(), asio::detached);
  EXPECT_TRUE(fut.get());
}

// A wait cancelled at the moment a message arrives: the message is either the
// cancelled recv's result or still queued, never lost or doubled.
TEST(Queue, CancelledWaitLosesNothing) {
  Runtime rt(2);
  constexpr int kRounds = 2000;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  for (int i = 0; i < kRounds; ++i) {
    asio::cancellation_signal sig;
    std::promise<std::optional<int>> res;
    auto home = rt.executor(0);
    auto recv = [&rx]() -> awaitable<std::optional<int>> { co_return co_await rx.recv(); };
    asio::co_spawn(home, recv(),
                   asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, std::optional<int> v) {
                     res.set_value(e ? std::nullopt : v);
                   }));
    std::atomic<bool> go{false};
    std::promise<void> sent;
    asio::post(rt.executor(1), [&, i] {
      // Spins until the home thread is about to emit, so that the send and the cancellation run at
      // nearly the same time on two threads.
      while (!go.load()) {
      }
      tx.send(i);
      sent.set_value();
    });
    asio::post(home, [&] {
      go.store(true);
      sig.emit(asio::cancellation_type::terminal);
    });
    if (auto v = res.get_future().get()) got.push_back(*v);
    // The handler uses this round's locals, so it must be done before they go. The message is also
    // queued by then, unless recv took it, and the try_recv loop below cannot miss it.
    sent.get_future().get();
    // The signal must outlive the coroutine's use of it: drain the context.
    std::promise<void> flushed;
    asio::post(home, [&] { flushed.set_value(); });
    flushed.get_future().get();
    while (auto v = rx.try_recv()) got.push_back(*v);
  }
  // Each round takes its own message before the next starts, by recv or by try_recv, so the values
  // must also come in round order.
  ASSERT_EQ(got.size(), size_t(kRounds));
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(got[i], i);
}

// Producers on every io thread; order per producer, nothing lost; the last
// sender dropping on another thread closes the queue for the waiting receiver.
TEST(QueueStress, ManyProducersOneConsumer) {
  Runtime rt(4);
  constexpr int kProducers = 6, kEach = 5000;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  for (int p = 0; p < kProducers; ++p) {
    auto produce = [](Sender<std::pair<int, int>> s, int p) -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        s.send({p, i});
        // Pauses at 0, 512, up to 4608, ten times per producer, so that producers sharing a
        // context can interleave: with six on four contexts, 0 and 4 share one, as do 1 and 5.
        if (i % 512 == 0) co_await testing::sleep_for(std::chrono::milliseconds(0));
      }
    };
    asio::co_spawn(rt.executor(), produce(tx, p), asio::detached);
  }
  { auto gone = std::move(tx); }
  auto consume = [&rx]() -> awaitable<bool> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    // Ends when the last producer's frame has released its sender. The test's own `tx` had to go
    // first, or the count would stay above zero and recv would wait forever.
    while (auto v = co_await rx.recv()) {
      // `next` holds the index due from each producer: after {2, 0} and {2, 1} it is 2 for
      // producer 2, so {2, 3} would fail as a gap.
      if (v->second != next[v->first]++) co_return false;
      ++total;
    }
    co_return total == kProducers* kEach;
  };
  EXPECT_TRUE(rt.block_on(consume()));
}

}  // namespace
}  // namespace nusk::rt
