/*
 * Takes a one-shot channel through its possible ends: a value delivered, a sender dropped unsent,
 * a receiver closed before the send, and a wait cancelled before the value comes. Where a Runtime
 * is used, the receiver waits in a coroutine on an io thread and the test thread blocks on a
 * future for the outcome.
 */
#include "platform/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::rt {
namespace {

TEST(Oneshot, ValueCrossesThreadsAndResumesAtHome) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<std::string>();
  auto home = rt.executor(0);
  auto body = [&rx, home]() -> awaitable<std::string> {
    auto v = co_await rx.recv();
    co_return testing::on(home) ? v.value_or("closed") : "wrong thread";
  };
  auto fut = asio::co_spawn(home, body(), asio::use_future);
  asio::post(rt.executor(1), [tx = std::move(tx)]() mutable { tx.send("hi"); });
  EXPECT_EQ(fut.get(), "hi");
  EXPECT_TRUE(rx.is_closed());  // taken, and the sender is spent
}

TEST(Oneshot, DroppedSenderClosesReceiver) {
  Runtime rt(1);
  auto [tx, rx] = oneshot<>();
  auto body = [&rx]() -> awaitable<bool> { co_return (co_await rx.recv()).has_value(); };
  auto fut = asio::co_spawn(rt.executor(0), body(), asio::use_future);
  { auto gone = std::move(tx); }
  // The drop may come before or during the wait: recv looks at the state before it suspends, so
  // both orders end in nullopt.
  EXPECT_FALSE(fut.get());
  EXPECT_TRUE(rx.is_closed());
}

TEST(Oneshot, DroppedReceiverFailsSend) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
  // send moves the state out of the sender before it looks at the receiver, so a refused send uses
  // it up too.
  EXPECT_FALSE(tx);  // spent
}

TEST(Oneshot, CancelledWaitKeepsTheValue) {
  Runtime rt(1);
  auto [tx, rx] = oneshot<int>();
  asio::cancellation_signal sig;
  std::promise<bool> aborted;
  auto body = [&rx]() -> awaitable<void> { co_await rx.recv(); };
  asio::co_spawn(rt.executor(0), body(), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) {
                   aborted.set_value(!!e);
                 }));
  // Queued behind the coroutine on the one io thread, so recv is already waiting when the signal
  // is emitted.
  asio::post(rt.executor(0), [&] { sig.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(aborted.get_future().get());
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_recv(), 5);
}

// Senders on other threads send or drop at random while their receivers wait:
// every receiver sees exactly what its sender did.
TEST(OneshotStress, SendOrDropRaces) {
  Runtime rt(4);
  constexpr int kPairs = 3000;
  std::atomic<int> right{0};
  std::mt19937 rng(7);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = oneshot<int>();
    bool send = rng() % 2;
    // The receiver and the flags are parameters, not captures: they live in the coroutine's frame,
    // while this closure ends with the loop pass.
    auto recv = [](OneshotReceiver<int> r, std::atomic<int>& right, bool send, int i) -> awaitable<void> {
      auto v = co_await r.recv();
      if (send ? v == i : !v) ++right;
    };
    done.push_back(asio::co_spawn(rt.executor(), recv(std::move(rx), right, send, i), asio::use_future));
    // Executors are drawn in turn, two per pair: receivers land on contexts 0 and 2, senders on 1
    // and 3. When `send` is false, destroying the handler drops `tx`, which closes the channel.
    asio::post(rt.executor(), [tx = std::move(tx), send, i]() mutable {
      if (send) tx.send(i);
    });
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(right.load(), kPairs);
}

}  // namespace
}  // namespace nusk::rt
