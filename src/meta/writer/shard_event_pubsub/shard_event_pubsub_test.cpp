#include "src/meta/writer/shard_event_pubsub/shard_event_pubsub.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/queue.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::meta::writer::shard_event {
namespace {

// Records the names of the events it gets; the first event waits for the gate.
struct Recorder {
  std::vector<std::string> seen;
  std::optional<rt::Receiver<int>> gate;

  awaitable<void> on_event(ShardEvent e) {
    seen.emplace_back(e.name());
    if (gate) {
      rt::Receiver<int> g = std::move(*gate);
      gate.reset();
      co_await g.recv();
    }
  }
  std::vector<std::string> names() const { return seen; }
};
static_assert(ShardEventSubscriberTrait<Recorder>);

ShardEvent remove_event(uint64_t id) { return ShardEvent::Remove{{}, id}; }
ShardEvent add_event() {
  ShardInfo shard;
  ShardEventIndexInfo index;
  return ShardEvent::Add{index, shard};
}
ShardEvent update_event() {
  ShardInfo shard;
  ShardEventIndexInfo index;
  return ShardEvent::Update{index, shard};
}

TEST(ShardEvents, PublisherDropEndsTheStreamWithStop) {
  rt::testing::TestLoop loop;
  log::CaptureSink sink;
  auto pub = std::make_unique<ShardEventPublishMgr>();
  pub->publish(remove_event(1));  // nobody listens: fine, and not seen by later subscribers
  auto rec = std::make_shared<Recorder>();
  auto sub = ShardEventSubscriber<Recorder>::create(loop.executor(), "read_cache", rec, pub->subscribe());
  pub->publish(remove_event(2));
  pub.reset();
  loop.settle();
  EXPECT_EQ(rec->names(), (std::vector<std::string>{"Remove"}));
  EXPECT_EQ(sink.messages(kTarget),
            (std::vector<std::string>{"ShardEventSubscriber read_cache: recv stop, quit"}));
}

// A subscriber more than 128 events behind is told so, starts over at the
// head of the stream with a full sync, and keeps receiving.
TEST(ShardEvents, LaggingSubscriberResyncsAndGoesOn) {
  rt::testing::TestLoop loop;
  log::CaptureSink sink;
  ShardEventPublishMgr pub;
  std::atomic<int> syncs{0};
  pub.set_full_sync_source([&syncs]() -> awaitable<std::optional<ShardEvent>> {
    ++syncs;
    co_return ShardEvent(ShardEvent::FullSync{});
  });
  auto rec = std::make_shared<Recorder>();
  auto [gate_tx, gate_rx] = rt::unbounded_channel<int>();
  rec->gate.emplace(std::move(gate_rx));
  auto sub = ShardEventSubscriber<Recorder>::create(loop.executor(), "read_cache", rec, pub.subscribe());

  pub.publish(add_event());
  loop.settle();
  ASSERT_EQ(rec->names(), std::vector<std::string>{"Add"});  // on_event is blocked on the first event
  for (uint64_t i = 0; i < kEventRingCapacity + 1; ++i) pub.publish(remove_event(i));
  gate_tx.send(1);
  loop.settle();
  ASSERT_EQ(rec->names(), (std::vector<std::string>{"Add", "FullSync"}));
  pub.publish(update_event());
  loop.settle();
  EXPECT_EQ(rec->names(), (std::vector<std::string>{"Add", "FullSync", "Update"}));
  EXPECT_EQ(syncs.load(), 1);
  bool logged = false;
  for (const auto& r : sink.records())
    if (r.level == log::Level::Error &&
        r.message.find("read_cache: lagged behind by 1 events") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace nusk::meta::writer::shard_event
