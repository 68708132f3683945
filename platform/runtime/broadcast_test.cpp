/*
 * Drives the broadcast channel through sends, receives, clones and closing. The first two tests
 * stay on one thread and use try_recv, so each result follows from sequence numbers alone. The
 * later ones spawn recv coroutines on a Runtime's executors and collect results through futures,
 * which become ready only once the last sender is gone.
 */
#include "platform/runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::rt {
namespace {

using E = BroadcastError;

TEST(Broadcast, EveryReceiverSeesEventsAfterItSubscribed) {
  auto [tx, rx] = broadcast_channel<int>(4);
  tx.send(1);
  // Starts at sequence 1, past the event already sent, so its first event is 2.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(late.try_recv(), 2);
  EXPECT_EQ(late.try_recv(), std::unexpected(E{E::Empty, 0}));
  // The clone copies rx's position, not its history: both stand at sequence 2 here.
  auto twin = rx.clone();
  tx.send(3);
  EXPECT_EQ(twin.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  auto [tx, rx] = broadcast_channel<int>(3);
  for (int i = 0; i < 8; ++i) tx.send(i);  // keeps 5, 6, 7
  EXPECT_EQ(rx.try_recv(), std::unexpected(E{E::Lagged, 5}));
  EXPECT_EQ(rx.try_recv(), 5);
  // Evicts 5, which rx has already taken; its position equals the new head, 6, so no lag is
  // reported.
  tx.send(8);
  EXPECT_EQ(rx.try_recv(), 6);
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv(), 8);
}

TEST(Broadcast, ClosedAfterTheRestWhenSendersGo) {
  Runtime rt(2);
  auto [tx, rx] = broadcast_channel<int>(8);
  auto body = [](BroadcastReceiver<int> r) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto v = co_await r.recv();
      if (!v) {
        // -1 marks a close and -2 a lag, so an unexpected lag would show up in the compared
        // vector.
        got.push_back(v.error().kind == E::Closed ? -1 : -2);
        co_return got;
      }
      got.push_back(*v);
    }
  };
  auto fut = asio::co_spawn(rt.executor(0), body(std::move(rx)), asio::use_future);
  asio::post(rt.executor(1), [tx = std::move(tx)]() mutable {
    tx.send(1);
    tx.send(2);
    // Drops the last sender when the handler body ends, which wakes the parked receiver with
    // Closed.
    auto gone = std::move(tx);
  });
  EXPECT_EQ(fut.get(), (std::vector<int>{1, 2, -1}));
}

// Publishers on several threads never wait; each of several receivers on
// other threads accounts for every event, as received or as lagged.
TEST(BroadcastStress, PublishersAndSlowReceivers) {
  Runtime rt(4);
  constexpr int kPublishers = 3, kEach = 4000;
  auto [tx, rx0] = broadcast_channel<int>(16);
  std::vector<std::future<uint64_t>> counts;
  auto count = [](BroadcastReceiver<int> r) -> awaitable<uint64_t> {
    uint64_t seen = 0;
    for (;;) {
      auto v = co_await r.recv();
      if (v)
        ++seen;
      else if (v.error().kind == E::Lagged)
        seen += v.error().missed;
      else
        co_return seen;
    }
  };
  // Subscribing before any publisher starts puts every receiver at sequence 0, so each must total
  // 3 * 4000 = 12000.
  for (int i = 0; i < 3; ++i)
    counts.push_back(asio::co_spawn(rt.executor(i), count(tx.subscribe()), asio::use_future));
  counts.push_back(asio::co_spawn(rt.executor(3), count(std::move(rx0)), asio::use_future));
  std::vector<std::future<void>> pubs;
  auto publish = [](BroadcastSender<int> s) -> awaitable<void> {
    for (int i = 0; i < kEach; ++i) s.send(i);
    co_return;
  };
  // Each publisher owns a copy of tx; the original must go too, or the counters would never see
  // Closed.
  for (int p = 0; p < kPublishers; ++p)
    pubs.push_back(asio::co_spawn(rt.executor(p), publish(tx), asio::use_future));
  { auto gone = std::move(tx); }
  for (auto& f : pubs) f.get();
  for (auto& f : counts) EXPECT_EQ(f.get(), uint64_t(kPublishers * kEach));
}

}  // namespace
}  // namespace nusk::rt
