/*
 * Drives the fake factories through coroutines on a loop whose clock is a ManualTime, so scripted
 * delays pass in simulated time and can be checked exactly. The first test steps the clock by hand
 * and looks at the recorded and answered counts between steps. The second lets the loop run the
 * coroutine to its end and measures how far the clock moved.
 */
#include "src/testing/fake_nodes.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/testing.hpp"

namespace nusk::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeNodes, ScriptedRepliesFailuresAndDelaysOnManualTime) {
  auto time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop(time);
  FakeWorkerClientFactory workers(time);
  auto w = workers.node("w1:3000");
  w->add_shard_calls.fail(RpcStatus(14, "unavailable"));
  w->add_shard_calls.reply(grpc::AddShardResponse{3}, 2s);
  w->add_shard_calls.set_default(grpc::AddShardResponse{7});

  // The closure holds the reference to `workers`, not the coroutine frame, so it must stay a named
  // local that outlives the spawned coroutine.
  auto body = [&]() -> asio::awaitable<std::vector<int>> {
    const std::string addr = "w1:3000";
    auto conn = co_await workers.connect(addr);
    std::vector<int> out;
    if (!conn) co_return out;
    for (int i = 0; i < 3; ++i) {
      grpc::AddShardRequest req;
      req.cdc_s3_last_file = std::to_string(i);
      auto r = co_await (*conn)->add_shard(req);
      // Replies give their status and failures their negated code, so the scripted 14 shows up as
      // -14 and cannot be mistaken for a reply.
      out.push_back(r ? r->message.status : -r.error().code);
    }
    co_return out;
  };
  auto done = loop.spawn(body());
  loop.settle();
  EXPECT_EQ(w->add_shard_calls.requests().size(), 2u);  // the second is held by its delay
  EXPECT_EQ(w->add_shard_calls.answered(), 1u);
  // Stops 1 ms short of the 2 s delay, so the next 1 ms step must be what completes the call.
  loop.advance(1999ms, 500ms);
  EXPECT_EQ(w->add_shard_calls.answered(), 1u);
  loop.advance(1ms);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(done.get(), (std::vector<int>{-14, 3, 7}));
  auto reqs = w->add_shard_calls.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].cdc_s3_last_file, "2");
  EXPECT_TRUE(w->compact_fragments_calls.requests().empty());
}

TEST(FakeNodes, RefusedConnectionsComeFirstAndEveryAttemptIsRecorded) {
  auto time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop(time);
  FakeReaderClientFactory readers(time);
  readers.refuse("http://r1:4000", 2, Error("connection refused"), 1s);
  auto body = [&]() -> asio::awaitable<int> {
    int failures = 0;
    const std::string url = "http://r1:4000";
    const grpc::reader::WarmupShardRequest req;
    for (;;) {
      auto c = co_await readers.connect(url);
      if (c) {
        auto reply = co_await (*c)->warmup_shard(req);
        co_return reply ? failures : -1;
      }
      EXPECT_EQ(c.error().message(), "connection refused");
      ++failures;
    }
  };
  auto start = time->mono_now();
  EXPECT_EQ(loop.run(body()), 2);
  EXPECT_EQ(time->mono_now() - start, 2s);  // run moved time over both refusal delays
  // Two refused attempts plus the accepted one make three.
  EXPECT_EQ(readers.attempts(), (std::vector<std::string>(3, "http://r1:4000")));
  EXPECT_EQ(readers.node("http://r1:4000")->warmup_shard_calls.requests().size(), 1u);
}

}  // namespace
}  // namespace nusk::testing
