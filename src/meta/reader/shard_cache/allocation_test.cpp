/*
 * Checks how shards are placed on readers and how a reader connection behaves, with scripted nodes
 * and a clock that the tests move. A typical test announces readers by heartbeat, scripts their
 * answers, runs one allocation and compares the result with the recorded requests, the captured
 * log lines and the histogram count. Log lines are compared word for word in several tests, so
 * rewording a message in the allocator means changing it here too. The last test needs no reader
 * and checks only the building of reply entries.
 */
#include "src/meta/reader/shard_cache/allocation.hpp"

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/reader/testing.hpp"

namespace nusk::meta::reader::shard_cache::allocation {
namespace {

using namespace std::chrono_literals;
using grpc::reader::WarmupShardResponse;
using testing::beat;
using testing::index_info;
using testing::shard;
using testing::World;

config::MetaServiceConfig with_bucket(std::string bucket) {
  config::MetaServiceConfig c;
  c.s3.bucket = std::move(bucket);
  return c;
}

// The histogram is shared by the tests of the process and only grows, so tests compare a count
// taken before with one taken after.
uint64_t latencies() { return metrics::SHARD_CACHE_WARM_UP_LATENCY_HISTOGRAM->get_sample_count(); }

// Shard 7 of table 1 and index 1, from "" to "m", with epoch 3 and seq 4. These values come back
// in the request header and in the log lines expected below.
const UnifiedShardInfo kShard = UnifiedShardInfo::from_shard_info(shard(1, 1, 7, "", "m", 3, 4));

TEST(CacheAllocation, NoActiveReaderGivesNoneWithoutAWarmup) {
  World f(with_bucket("bkt"));
  log::CaptureSink sink;
  uint64_t before = latencies();
  EXPECT_FALSE(f.allocate(kShard));
  // A latency is observed only inside send_warmup_request(), so an unchanged count shows that no
  // reader was asked.
  EXPECT_EQ(latencies(), before);
  // Only attempt 1 is logged because the loop stops at the first empty choice.
  EXPECT_EQ(
      sink.messages(kTarget),
      (std::vector<std::string>{"No active readers available, attempt=1, shard_id=7",
                                "Failed to allocate cache after trying 3 different readers, shard_id=7"}));
}

TEST(CacheAllocation, ThreeRefusalsOfOneReaderThenNone) {
  World f(with_bucket("bkt"));
  f.heartbeat(beat("r"));
  // Status 5 is a refusal because it is not 0. As the default answer it serves all three attempts,
  // which a single queued reply() would not.
  f.node("r").set_default(WarmupShardResponse{5, "m"});
  log::CaptureSink sink;
  uint64_t before = latencies();
  EXPECT_FALSE(f.allocate(kShard));
  EXPECT_EQ(f.node("r").requests().size(), 3u);
  // Refused warm-ups are timed as well, hence three more samples.
  EXPECT_EQ(latencies(), before + 3);
  std::vector<std::string> want;
  // Three lines per attempt, from the choice, the refusal and the fallback loop, plus the closing
  // line make ten in this exact order.
  for (int a = 1; a <= 3; ++a) {
    want.push_back("Allocated reader r for shard 7");
    want.push_back("Warmup failed, shard_id=7, addr=r, err=m");
    want.push_back(
        fmt::format("Failed to warmup shard on reader, trying next reader, attempt={}, shard_id=7, addr=r, "
                    "err=Warmup failed, err=m",
                    a));
  }
  want.push_back("Failed to allocate cache after trying 3 different readers, shard_id=7");
  EXPECT_EQ(sink.messages(kTarget), want);
}

// A reader's refusal text of a megabyte: each line shows its first bytes
// and its length.
TEST(CacheAllocation, AReadersLongRefusalTextIsShownCut) {
  World f(with_bucket("bkt"));
  f.heartbeat(beat("r"));
  f.node("r").set_default(WarmupShardResponse{5, std::string(1 << 20, 'm')});
  log::CaptureSink sink;
  EXPECT_FALSE(f.allocate(kShard));
  // 1 << 20 is 1048576 bytes, of which 256 are shown, followed by the full length.
  const std::string cut = std::string(256, 'm') + "... (1048576 bytes)";
  EXPECT_TRUE(sink.contains("Warmup failed, shard_id=7, addr=r, err=" + cut));
  // The fallback loop logs the refusal a second time inside its own message, so the bound is
  // checked on every captured line and not just on the first warning.
  for (const std::string& line : sink.messages(kTarget)) EXPECT_LT(line.size(), 1024u) << line.substr(0, 100);
}

TEST(CacheAllocation, SuccessCarriesTheReaderAndTheRequestIsComplete) {
  World f(with_bucket("bkt"));
  // The engine address is given here, so the check below can tell it apart from the reader
  // address.
  f.heartbeat(beat("r", {}, "eng"));
  log::CaptureSink sink;
  auto got = f.allocate(kShard);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reader_addrs, std::vector<std::string>{"r"});
  EXPECT_EQ(got->sorvel_server_addrs, std::vector<std::string>{"eng"});
  EXPECT_EQ(
      sink.messages(kTarget),
      (std::vector<std::string>{"Allocated reader r for shard 7", "Warmup successful, shard_id=7, addr=r",
                                "Successfully allocated cache, attempt=1, shard_id=7, addr=r"}));
  auto reqs = f.node("r").requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The same shard id, range, epoch and seq as in kShard, so none of them got lost or swapped on
  // the way into the request.
  EXPECT_EQ(reqs[0].shard, (grpc::ShardManifestHeader{7, "", "m", 3, 4}));
  EXPECT_EQ(reqs[0].index_info, index_info(1, 1).index_info);
  EXPECT_EQ(reqs[0].table_info, index_info(1, 1).table_info);
  EXPECT_EQ(reqs[0].s3_bucket, "bkt");
  EXPECT_TRUE(reqs[0].frag_metas.empty());

  World empty(with_bucket(""));
  empty.heartbeat(beat("r"));
  ASSERT_TRUE(empty.allocate(kShard));
  EXPECT_EQ(empty.node("r").requests().at(0).s3_bucket, "");
}

// A reader that accepts the call and never answers costs one attempt of
// `warmup_timeout_ms`; the next reader in turn takes the shard.
TEST(CacheAllocation, AHungReaderTimesOutAndTheNextReaderTakesTheShard) {
  config::MetaServiceConfig c;
  // The 2000 is the warm-up deadline in milliseconds, which the elapsed time and the timeout
  // message below both rely on.
  c.cache_scheduling = config::CacheSchedulingConfig{"round_robin", 3, 2000};
  World f(c);
  f.heartbeat(beat("a"));
  f.heartbeat(beat("b"));
  // The order of the active readers is asked for, not assumed, so the test holds whichever of "a"
  // and "b" is picked first.
  auto active = f.loop.run(f.pool->get_active_readers());
  std::string first = active[0]->addr(), second = active[1]->addr();
  // A delay of 24 h lies far beyond the deadline, so this reader counts as hung.
  f.node(first).set_default(WarmupShardResponse{}, 24h);
  log::CaptureSink sink;
  rt::MonoTime t0 = f.loop.time()->mono_now();
  auto got = f.allocate(kShard);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reader_addrs, std::vector<std::string>{second});
  // Exactly one deadline has passed: the first reader used up its 2000 ms and the second answered
  // without delay.
  EXPECT_EQ(f.loop.time()->mono_now() - t0, std::chrono::milliseconds(2000));
  EXPECT_TRUE(
      sink.contains(fmt::format("Failed to send warmup shard request to reader, shard_id=7, addr={}, "
                                "err=warmup_shard timed out after 2000 ms",
                                first)));
  EXPECT_TRUE(
      sink.contains(fmt::format("Successfully allocated cache, attempt=2, shard_id=7, addr={}", second)));
  // The hung call was abandoned: the reader's call slot is free again.
  f.node(first).set_default(WarmupShardResponse{});
  // Goes straight to the reader that hung, since another allocate() would leave the choice to the
  // strategy. If the abandoned call still held the reader, this one could not get through.
  auto again = f.loop.run(f.manager->allocator().send_warmup_request(active[0], kShard, {}, {}));
  EXPECT_TRUE(again);
}

TEST(ReaderConnection, ThreeRefusedAttemptsOneSecondApartThenAFreshSeries) {
  World f(with_bucket("bkt"));
  f.heartbeat(beat("r"));
  // Four refusals cover more than one series: the first call uses up three, which leaves one for
  // the second call.
  f.readers->refuse("http://r", 4, Error("refused"));
  auto reader = f.loop.run(f.pool->get_active_readers()).at(0);
  rt::MonoTime t0 = f.loop.time()->mono_now();
  auto r = f.loop.run(reader->warmup_shard({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to connect to reader server at http://r after 3 attempts=refused");
  // Three attempts have two pauses of 1 s between them, and there is none after the last failure.
  EXPECT_EQ(f.loop.time()->mono_now() - t0, std::chrono::seconds(2));
  // The next call starts over; its second attempt connects.
  auto ok = f.loop.run(reader->warmup_shard({}));
  EXPECT_TRUE(ok);
  // Three attempts by the first call and two by the second, one refused and one accepted.
  EXPECT_EQ(f.readers->attempts().size(), 5u);

  // A gRPC failure of the call itself.
  f.node("r").fail(platform::grpc::RpcStatus(14, "down"));
  // The connection attempt is no longer what fails here, so the error names the call and carries
  // the status number and text of the scripted failure.
  auto failed = f.loop.run(reader->warmup_shard({}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "warmup_shard gRPC err=status: 14, message: \"down\"");
}

TEST(ReaderConnection, ConcurrentWarmupsShareOneConnectionAndGoOneAtATime) {
  World f(with_bucket("bkt"));
  f.heartbeat(beat("r"));
  auto reader = f.loop.run(f.pool->get_active_readers()).at(0);
  // Only one reply is queued, so the first call takes it with its delay of 1 s and the second gets
  // the default answer.
  f.node("r").reply(WarmupShardResponse{5, "busy"}, 1s);
  auto one = f.loop.spawn(reader->warmup_shard({}));
  auto two = f.loop.spawn(reader->warmup_shard({}));
  f.loop.settle();
  EXPECT_EQ(f.node("r").requests().size(), 1u);  // the second waits for the first
  // One step finishes both calls: the first becomes due, its end lets the second start, and the
  // default answer has no delay of its own.
  f.loop.advance(1s);
  ASSERT_EQ(one.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(one.get()->status, 5);  // a refusal is a reply, not an error
  EXPECT_EQ(two.get()->status, 0);
  // The second call used the connection that the first had opened.
  EXPECT_EQ(f.readers->attempts().size(), 1u);
}

TEST(CacheAllocation, ResponseEntriesFollowStartKeysAndTheLimit) {
  std::map<RangeBound, ShardCacheInfo> m;
  std::vector<std::string> starts{"", "b", "c", "d", "e"};
  for (size_t i = 0; i < starts.size(); ++i) {
    // Each shard ends where the next one starts, and the last has an empty end. The shard id
    // equals the position, so the loop below can check the order by id.
    auto range =
        common::shard::HandleRange::from_bytes(starts[i], i + 1 < starts.size() ? starts[i + 1] : "");
    m.emplace(range.start, ShardCacheInfo{{"r"}, {"e" + std::to_string(i), "x"}, range, i, 1, 2});
  }
  struct Case {
    int32_t limit;
    size_t n;
  };
  // Zero and negative limits mean no limit, 2 cuts the list, and 9 is more than the five shards
  // there are.
  for (const Case& c : std::vector<Case>{{0, 5}, {-1, 5}, {2, 2}, {9, 5}}) {
    auto out = CacheAllocator::build_response_infos(m, c.limit);
    ASSERT_EQ(out.size(), c.n) << c.limit;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].shard->shard_id, i);
  }
  auto out = CacheAllocator::build_response_infos(m, 1);
  // The first shard has id 0 and runs from "" to "b", the start of the second, with epoch 1 and
  // seq 2. Both of its engine addresses are kept: the limit counts shards, not addresses.
  EXPECT_EQ(out[0].shard, (grpc::ShardManifestHeader{0, "", "b", 1, 2}));
  EXPECT_EQ(out[0].sorvel_server_addrs, (std::vector<std::string>{"e0", "x"}));
}

}  // namespace
}  // namespace nusk::meta::reader::shard_cache::allocation
