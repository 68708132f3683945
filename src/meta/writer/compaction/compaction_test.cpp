/*
 * Checks the compaction key, the log texts and the speed figures against hand-worked values. Two
 * builders make fragments of a chosen byte size and a running state with fixed ids and a fixed
 * start time, so the expected strings can be written out in full. The same state is then keyed
 * directly and through the two messages exchanged with a worker, and is wrapped with outputs to
 * work out rates at chosen instants.
 */
#include "src/meta/writer/compaction/compaction.hpp"

#include <gtest/gtest.h>

namespace nusk::meta::writer::compaction {
namespace {

using namespace std::chrono_literals;

nusk::grpc::FragMeta frag(std::string path, uint64_t size) {
  nusk::grpc::FragMeta f;
  f.frag_path = std::move(path);
  f.property = nusk::grpc::FragProperty{size, 1, "a", "b", "c"};
  return f;
}

CompactionState state(std::vector<std::string> paths, uint64_t size = 1024) {
  CompactionState s;
  s.shard_id = 9;
  s.table_id = 5;
  s.index_id = 1;
  s.epoch = 3;
  s.seq = 12;
  // 1,001,500 microseconds are 1001.5 ms, so the expected 1001 shows that the fraction is dropped,
  // not rounded up.
  s.start_time = WallTime(1001500us);
  s.worker = "10.0.0.1:7000";
  s.upload_location = {"bkt", "pre"};
  for (auto& p : paths) s.input_frags.push_back(SplittableFrag{frag(p, size), {9, 1}, 1.0});
  s.offset = 4;
  s.level = 0;
  s.lvls = {1, 2, 3};
  return s;
}

TEST(CompactionState, KeysAndTexts) {
  auto one = state({"a"});
  EXPECT_EQ(one.start_time_ms(), 1001u);
  EXPECT_EQ(one.to_short_string(), "(5,1,9,12,a[4]..[1]..a,L\"0\"),a..a");
  auto k = one.get_compaction_state_key();
  EXPECT_EQ(k, (CompactionStateKey{"a", "a", "10.0.0.1:7000", 9, 12}));
  EXPECT_EQ(debug_fmt::to_debug_string(k),
            "CK { shard_id: 9, seq: 12, frags: \"a..a\", worker: \"10.0.0.1:7000\" }");
  EXPECT_EQ(
      debug_fmt::to_debug_string(one),
      "CompactionState { shard_id: 9, table_id: 5, index_id: 1, epoch: 3, seq: 12, start_time: 1001, worker: "
      "\"10.0.0.1:7000\", upload_location: bkt/pre, begin: \"a\", end: \"a\", count: 1, level: Some(0), "
      "lvls: "
      "[1, 2, 3] }");

  auto none = state({});
  // A state without a level prints NaN in the short text but None in the debug text.
  none.level.reset();
  EXPECT_EQ(none.to_short_string(), "(5,1,9,12,empty[4]..[0]..empty,L\"NaN\"),empty..empty");
  EXPECT_EQ(none.get_compaction_state_key().first_frag, "empty");
  EXPECT_NE(debug_fmt::to_debug_string(none).find("level: None"), std::string::npos);
  auto base = state({"x", "y"});
  base.level = 2;
  EXPECT_EQ(base.to_short_string(), "(5,1,9,12,x[4]..[2]..y,L\"2\"),x..y");
}

TEST(CompactionStateKey, SameKeyFromStateRequestAndReport) {
  auto s = state({"a", "b", "c"});
  nusk::grpc::CompactFragRequest req;
  req.shard = nusk::grpc::ShardManifestHeader{9, "", "", 3, 12};
  // The header and the request both carry 12, so the keys agree whichever of the two is read.
  req.seq = 12;
  req.worker = s.worker;
  for (const auto& e : s.input_frags) req.input_frags.push_back(e.f);
  nusk::grpc::FinishCompactFragRequest fin;
  fin.shard = req.shard;
  fin.seq = 12;
  // The report names its worker in addr, the request in worker; both must end up in the same key
  // field.
  fin.addr = s.worker;
  fin.input_frags = req.input_frags;
  auto key = s.get_compaction_state_key();
  EXPECT_EQ(CompactionStateKey::from_request(req), key);
  EXPECT_EQ(CompactionStateKey::from_request(fin), key);
  // Equal keys must hash alike, or a hashed lookup by a report's key would miss the entry stored
  // under the state's key.
  EXPECT_EQ(std::hash<CompactionStateKey>()(*CompactionStateKey::from_request(fin)),
            std::hash<CompactionStateKey>()(key));

  // The worker is part of the key, so a report from another address does not match the running
  // compaction.
  fin.addr = "other:1";
  EXPECT_NE(CompactionStateKey::from_request(fin), key);
  // A message without input fragments still yields a key; only the missing shard header below
  // gives none.
  fin.input_frags.clear();
  EXPECT_EQ(CompactionStateKey::from_request(fin)->first_frag, "");
  fin.shard.reset();
  EXPECT_FALSE(CompactionStateKey::from_request(fin));
}

TEST(AppliedCompactionState, SpeedsAndDescription) {
  // Two inputs of 1,024 bytes make 2 KB and the output 1 KB. Over 2 s that is 2 / 2 = 1.0
  // processed and (2 - 1) / 2 = 0.5 saved per second.
  AppliedCompactionState a{state({"a", "b"}, 1024), {frag("o", 1024)}};
  WallTime t = a.state.start_time + 2s;
  EXPECT_DOUBLE_EQ(a.compute_compaction_speed(t), 1.0);
  EXPECT_DOUBLE_EQ(a.compute_effective_speed(t), 0.5);
  EXPECT_EQ(a.describe_compaction(t),
            "compaction_size=2.0000 KB->1.0000 KB, rate=0.50, process=1.00 kbps, effective=0.50 kbps, "
            "frag_change: [2][\"a\", \"b\"]->[1][\"o\"]");

  // Same instant as the start, and the clock set back: elapsed 0.
  EXPECT_EQ(a.describe_compaction(a.state.start_time - 1s),
            "compaction_size=2.0000 KB->1.0000 KB, rate=0.50, process=inf kbps, effective=inf kbps, "
            "frag_change: [2][\"a\", \"b\"]->[1][\"o\"]");
  // The output outgrows the input by 3 KB, and the effective speed stops at 0 instead of going to
  // -1.5. The instant t still lies 2 s after the start, as every built state starts at the same
  // time.
  AppliedCompactionState bigger{state({"a"}, 1024), {frag("o", 4096)}};
  EXPECT_EQ(bigger.compute_effective_speed(t), 0.0);
  EXPECT_NE(bigger.describe_compaction(t).find("rate=4.00, process=0.50 kbps, effective=0.00 kbps"),
            std::string::npos);
  // Nothing saved in no time is 0 / 0, hence NaN, where a positive saving over no time gave inf
  // above.
  AppliedCompactionState equal{state({"a"}, 1024), {frag("o", 1024)}};
  EXPECT_NE(equal.describe_compaction(equal.state.start_time).find("effective=NaN kbps"), std::string::npos);
  // With empty inputs the rate, output over input, is 0 / 0 as well.
  AppliedCompactionState zero{state({"a"}, 0), {frag("o", 0)}};
  EXPECT_NE(zero.describe_compaction(t).find("compaction_size=0.0000 KB->0.0000 KB, rate=NaN"),
            std::string::npos);
}

}  // namespace
}  // namespace nusk::meta::writer::compaction
