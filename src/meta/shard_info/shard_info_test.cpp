/*
 * Exercises how a shard record computes and takes on its changes: delta appends, compactions,
 * splits, merges and the text forms used in headers and logs. The process calls on a ShardInfo
 * return an update, so a test that wants the effect hands that update to apply_update before it
 * looks at seq or the manifest again. The fixture builds shards with fixed ids, epoch 7 and seq
 * 12, and most expected numbers below follow from these. Fragments are put into a manifest
 * directly where only the starting state matters.
 */
#include "src/meta/shard_info/shard_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/meta/metrics.hpp"

namespace nusk::meta::shard_info {
namespace {

using nusk::grpc::FragMeta;
using nusk::rt::ManualTime;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The property always has 10 rows, and size defaults to 100 bytes; the totals in HeaderAndLogForms
// are these two numbers.
FragMeta frag(std::string path, std::string min, std::string max, uint64_t size = 100,
              std::string mid = "m") {
  FragMeta f;
  f.frag_path = std::move(path);
  f.segs = {{"s", ""}};
  f.property = nusk::grpc::FragProperty{size, 10, std::move(min), std::move(mid), std::move(max)};
  return f;
}

struct ShardInfoTest : ::testing::Test {
  std::shared_ptr<ManualTime> clock = std::make_shared<ManualTime>();

  // An empty start or end opens that side of the range, so shard("", "") covers -inf..inf. The
  // stats run on the fixture's manual clock, which lets a test compare a start time with
  // clock->wall_now() exactly.
  ShardInfo shard(std::string start = "b", std::string end = "y") {
    ShardInfo s;
    s.table_id = 5;
    s.index_id = 1;
    s.shard_id = 9;
    s.range = HandleRange{start.empty() ? RangeBound::neg_inf() : RangeBound::key(start),
                          end.empty() ? RangeBound::pos_inf() : RangeBound::key(end)};
    s.epoch = 7;
    s.seq = 12;
    s.writer = "w:1";
    s.frag_upload_location = {"bkt", "pre"};
    s.stats = ShardStats(clock);
    return s;
  }

  // The shard id matches that of shard(). The cdc name is what an accepted append puts into
  // progress as cdc_s3_last_file.
  static nusk::grpc::AppendDeltaFragMetaRequest append(std::vector<FragMeta> frags,
                                                       std::string cdc = "t/CDC3.json") {
    nusk::grpc::AppendDeltaFragMetaRequest r;
    r.shard_id = 9;
    r.frag_metas = std::move(frags);
    r.last_cdc_file = std::move(cdc);
    return r;
  }
};

// A refusal is a successful Result holding AppendRefused with status 16. False therefore covers
// both an update and an error, and a test that expects an error has to assert on the Result
// itself.
bool refused(const Result<AppendDeltaOutcome>& r) {
  return r && std::holds_alternative<AppendRefused>(*r) && std::get<AppendRefused>(*r).status == 16;
}

TEST_F(ShardInfoTest, DeltaAppendBounds) {
  auto s = shard();
  // The shard's range b..y leaves out its end, while a fragment's max counts as a key inside the
  // fragment. A max of y is thus outside, and a min of b is inside.
  EXPECT_TRUE(refused(s.process_append_delta(append({frag("f", "c", "y")}))));   // max = end
  EXPECT_FALSE(refused(s.process_append_delta(append({frag("f", "b", "x")}))));  // min = start
  auto no_prop = frag("np", "c", "d");
  no_prop.property.reset();
  // The first failing fragment decides: out of range before the missing property.
  EXPECT_TRUE(refused(s.process_append_delta(append({frag("f", "a", "c"), no_prop}))));
  // Here the first fragment is in range, so the check gets as far as no_prop, and a missing
  // property is an error instead of a refusal.
  auto err = s.process_append_delta(append({frag("f", "c", "d"), no_prop}));
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message(), StartsWith("append_frag_meta: reject fragments for empty property "));
  EXPECT_THAT(err.error().message(), HasSubstr(", shard=ShardInfo { table_id: 5"));
  // An open max lies in no range at all.
  auto whole = shard("", "");
  EXPECT_TRUE(refused(whole.process_append_delta(append({frag("f", "a", "")}))));
  // An empty min is the opposite case: it fits a shard whose start is open.
  EXPECT_FALSE(refused(whole.process_append_delta(append({frag("f", "", "a")}))));
}

TEST_F(ShardInfoTest, DeltaAppendsStampAndAdvance) {
  auto s = shard();
  // The base fragment takes index 0 and the deltas line up behind it, so d1 is at index 1 and d3
  // at index 3 after both appends.
  s.manifest.append_base_fragments({frag("base", "b", "c")}, {9, 12});
  auto r = s.process_append_delta(append({frag("d1", "c", "d", 300), frag("d2", "e", "f", 200)}));
  ASSERT_TRUE(r);
  auto u = std::get<ShardInfoUpdate>(*r);
  // The whole request takes one step of seq, 12 to 13, however many fragments it has, and
  // append_bytes is their sum, 300 + 200.
  EXPECT_EQ(u.seq, 13u);
  EXPECT_EQ(u.append_bytes, 500u);
  EXPECT_EQ(u.shard_id, 9u);
  EXPECT_FALSE(u.writer);
  EXPECT_FALSE(u.compaction);
  EXPECT_EQ(u.progress->cdc_s3_last_file, "t/CDC3.json");
  EXPECT_EQ(s.seq, 12u);  // computing changes nothing
  s.apply_update(std::move(u));
  auto u2 = std::get<ShardInfoUpdate>(*s.process_append_delta(append({frag("d3", "g", "h")})));
  s.apply_update(std::move(u2));
  ASSERT_EQ(s.manifest.fragments.size(), 4u);
  EXPECT_EQ(s.manifest.fragments[1].c, (std::pair<uint64_t, uint64_t>{9, 13}));
  EXPECT_EQ(s.manifest.fragments[3].c, (std::pair<uint64_t, uint64_t>{9, 14}));
  // The base count comes first, then start offset and count for level 1 and for level 0: one base
  // fragment, nothing in level 1, and three fragments in level 0 from offset 1.
  EXPECT_EQ(s.manifest.describe_level(), "[1],1[0],1[3]");

  // An append without fragments still takes the next seq, 14 + 1, because it moves the CDC file
  // forward; the manifest it carries equals the present one.
  auto empty = std::get<ShardInfoUpdate>(*s.process_append_delta(append({}, "t/CDC9.json")));
  EXPECT_EQ(empty.seq, 15u);
  EXPECT_EQ(empty.append_bytes, 0u);
  EXPECT_EQ(empty.manifest, s.manifest);
  EXPECT_EQ(empty.progress->cdc_s3_last_file, "t/CDC9.json");
}

TEST_F(ShardInfoTest, CompactionRecordAndApply) {
  auto s = shard();
  s.manifest.append_base_fragments({frag("b0", "b", "c")}, {9, 0});
  s.manifest.append_delta_fragments({frag("z0", "c", "d"), frag("z1", "d", "e"), frag("z2", "e", "f")},
                                    {9, 1});
  // Only the three level 0 fragments are inputs. They stand behind the one base fragment, which
  // gives offset 1 and the level counts {1, 0, 3} below.
  auto inputs = s.manifest.l0_cloned();

  auto rec = s.process_add_compaction(inputs);
  ASSERT_TRUE(rec) << rec.error().message();
  // Scheduling only notes the compaction in progress. Without a seq and a manifest in the update,
  // seq is still 12 after apply_update.
  EXPECT_FALSE(rec->seq);
  EXPECT_FALSE(rec->manifest);
  const auto& [key, st] = *rec->compaction;
  EXPECT_EQ(st.level, 0);
  EXPECT_EQ(st.offset, 1u);
  EXPECT_EQ(st.lvls, (std::array<uint64_t, 3>{1, 0, 3}));
  EXPECT_EQ(st.worker, "w:1");
  EXPECT_EQ(st.start_time, clock->wall_now());
  // The key takes the paths of the first and last input, the writer, shard id 9 and seq 12; z1 in
  // the middle does not appear in it.
  EXPECT_EQ(key, (CompactionStateKey{"z0", "z2", "w:1", 9, 12}));
  EXPECT_EQ(rec->progress->compaction_state.at(key), st);
  s.apply_update(*rec);
  EXPECT_EQ(s.seq, 12u);

  // The one output replaces the three inputs: level 1 now holds a fragment at offset 1 and level 0
  // is empty from offset 2. The same update takes the key out of progress.
  auto app = s.process_apply_compaction(key, st, {frag("o", "c", "f")});
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->seq, 13u);
  EXPECT_TRUE(app->progress->compaction_state.empty());
  EXPECT_EQ(app->manifest->describe_level(), "[1],1[1],2[0]");
  EXPECT_EQ(app->manifest->fragments[1].c, (std::pair<uint64_t, uint64_t>{9, 13}));

  // Applied again after the key is gone: logged, still applied while the
  // input stands; once spliced, the input no longer matches.
  s.apply_update(*app);
  auto again = s.process_apply_compaction(key, st, {frag("o2", "c", "f")});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(),
              StartsWith("process_apply_compaction: compaction_state=CompactionState {"));
  ASSERT_EQ(again.error().causes().size(), 1u);
  EXPECT_THAT(again.error().causes()[0], StartsWith("shard_manifest: splice input not match"));

  auto missing_key = shard();
  missing_key.manifest = s.manifest;
  auto st2 = st;
  // st2 keeps the recorded offset 1, and fragments[1] is what stands there now, so the splice
  // matches although this shard never recorded the key.
  st2.input_frags = {s.manifest.fragments[1]};
  EXPECT_TRUE(missing_key.process_apply_compaction(key, st2, {frag("o3", "c", "f")}));
}

TEST_F(ShardInfoTest, CompactionRecordFailures) {
  auto s = shard();
  s.manifest.append_delta_fragments({frag("l", "c", "d"), frag("z", "d", "e")}, {9, 1});
  s.manifest.first_l0 = 1;  // l in level 1, z in level 0
  // The key range c..d equals that of l, which is not enough for the input to be found.
  auto nf = s.process_add_compaction({SplittableFrag{frag("nope", "c", "d")}});
  ASSERT_FALSE(nf);
  EXPECT_THAT(nf.error().message(),
              StartsWith("schedule_compaction: can't find corresponding fragment [SF {"));
  // Both inputs are found, at offsets 0 and 1, but level 0 begins at offset 1, inside [0..2), so
  // the run would mix two levels.
  auto across = s.process_add_compaction(s.manifest.fragments);
  ASSERT_FALSE(across);
  EXPECT_THAT(
      across.error().message(),
      StartsWith("schedule_compaction: can't compaction fragments from different levels, fragments[2]=[SF"));
  EXPECT_THAT(across.error().message(), HasSubstr("offset: [0..2), l0_offset=1"));
}

TEST_F(ShardInfoTest, RunningCompactionCollisionComparesOnlyTheEnds) {
  auto s = shard();
  s.manifest.append_delta_fragments({frag("a", "c", "d"), frag("b", "d", "e"), frag("c", "e", "f")}, {9, 1});
  s.apply_update(*s.process_add_compaction(s.manifest.fragments));
  // The recorded compaction runs from a to c. Fragment b is one of its inputs, yet it is not
  // reported, since it is neither the first nor the last.
  EXPECT_FALSE(s.is_overlapped_with_running_compaction({s.manifest.fragments[1]}));
  EXPECT_TRUE(s.is_overlapped_with_running_compaction({s.manifest.fragments[0]}));
  EXPECT_TRUE(s.is_overlapped_with_running_compaction({s.manifest.fragments[2]}));
  EXPECT_FALSE(shard().is_overlapped_with_running_compaction({s.manifest.fragments[0]}));
}

TEST_F(ShardInfoTest, SplitTest) {
  nusk::config::ShardConfig cfg;
  auto s = shard();
  EXPECT_FALSE(s.should_split(cfg, false));
  // With the default config the limit is 3'221'225'472 bytes when the flag is false and half of
  // that, 1'610'612'736, when it is true. Each limit is tried at its exact value, which splits,
  // and one byte below, which does not.
  s.manifest.append_delta_fragments({frag("f", "c", "d", 3'221'225'471)}, {9, 1});
  EXPECT_FALSE(s.should_split(cfg, false));
  EXPECT_TRUE(s.should_split(cfg, true));
  s.manifest.fragments[0].f.property->size = 3'221'225'472;
  EXPECT_TRUE(s.should_split(cfg, false));
  s.manifest.fragments[0].f.property->size = 1'610'612'736;
  EXPECT_TRUE(s.should_split(cfg, true));
  s.manifest.fragments[0].f.property->size = 1'610'612'735;
  EXPECT_FALSE(s.should_split(cfg, true));
}

TEST_F(ShardInfoTest, SplitChildren) {
  auto s = shard("", "");
  // straddle runs across the split key k, so both children keep it, while left ends at c and goes
  // to the first child only. The second child counts half of straddle's 1000 bytes, hence 500.
  s.manifest.append_delta_fragments({frag("straddle", "c", "x", 1000), frag("left", "a", "c", 10)}, {9, 1});
  // Appending to the manifest leaves the stats alone, so the size is set by hand. A split halves
  // this figure, 1010 / 2 = 505, whatever fragments each child gets.
  s.stats.size() = 1010;
  HandleRange l{RangeBound::neg_inf(), RangeBound::key("k")}, r{RangeBound::key("k"), RangeBound::pos_inf()};
  auto kids = s.new_from_split({l, r}, {"w:a", "w:b"});
  ASSERT_EQ(kids.size(), 2u);
  for (const auto& k : kids) {
    EXPECT_EQ(k.epoch, 9u);
    EXPECT_EQ(k.seq, 0u);
    EXPECT_EQ(k.shard_id, 9u);
    EXPECT_EQ(k.stats.size().load(), 505u);
    // Each child has counters of its own, so counting in one does not show in the parent.
    EXPECT_FALSE(k.stats.shares_cells_with(s.stats));
  }
  EXPECT_EQ(kids[0].writer, "w:a");
  EXPECT_EQ(kids[1].writer, "w:b");
  EXPECT_EQ(kids[0].range, l);
  EXPECT_EQ(kids[0].manifest.fragments.size(), 2u);
  EXPECT_EQ(kids[0].manifest.fragments[0].p, 0.5);
  EXPECT_EQ(kids[1].manifest.fragments.size(), 1u);
  EXPECT_EQ(kids[1].get_total_estimated_bytes(), 500u);
}

TEST_F(ShardInfoTest, MergeRecords) {
  auto a = shard("", "d"), b = shard("d", "m"), c = shard("m", "");
  a.epoch = 5;
  b.epoch = 9;
  c.epoch = 7;
  a.shard_id = 1;
  b.shard_id = 2;
  c.shard_id = 3;
  a.progress.cdc_s3_last_file = "t/CDC5.json";
  b.progress.cdc_s3_last_file = "t/CDC3.json";
  c.progress.cdc_s3_last_file = "t/CDC4.json";
  a.manifest.append_delta_fragments({frag("fa", "a", "b")}, {1, 1});
  c.manifest.append_delta_fragments({frag("fc", "n", "o")}, {3, 1});
  auto m = ShardInfo::new_from_merge({a, b, c}, "w:new");
  ASSERT_TRUE(m);
  // The epoch is one above the highest input, 9 + 1, and seq starts again at 0. The id is that of
  // a, and the CDC file is the earliest of the three, the CDC3 of b.
  EXPECT_EQ(m->epoch, 10u);
  EXPECT_EQ(m->seq, 0u);
  EXPECT_EQ(m->shard_id, 1u);
  EXPECT_EQ(m->range, HandleRange::whole());
  EXPECT_EQ(m->writer, "w:new");
  EXPECT_EQ(m->progress.cdc_s3_last_file, "t/CDC3.json");
  EXPECT_EQ(m->manifest.fragments.size(), 2u);
  EXPECT_TRUE(m->stats.shares_cells_with(a.stats));

  // A single input goes by the same rules: its epoch still rises from 9 to 10 and the writer is
  // replaced, while the range stays.
  auto one = ShardInfo::new_from_merge({b}, "w:x");
  EXPECT_EQ(one->epoch, 10u);
  EXPECT_EQ(one->writer, "w:x");
  EXPECT_EQ(one->range, b.range);
  EXPECT_FALSE(ShardInfo::new_from_merge({}, "w"));

  // The counter belongs to the process and may have been raised before, so the test compares with
  // the value read here and not with zero.
  auto counter =
      nusk::meta::metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"merge_failed_overlap"}).get();
  b.manifest.append_delta_fragments({frag("fb", "b", "e")}, {2, 1});  // touches fa at "b"
  auto bad = ShardInfo::new_from_merge({a, b, c}, "w");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("merge_shards failed=fragments overlapped: SF"));
  EXPECT_THAT(bad.error().message(), HasSubstr(", new_shard=1, old_shard_id=2, old_shards=\"1|2|3\""));
  EXPECT_EQ(nusk::meta::metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"merge_failed_overlap"}).get(),
            counter + 1);
}

TEST_F(ShardInfoTest, HeaderAndLogForms) {
  auto s = shard("", "");
  auto h = s.get_header();
  // Both open ends become an empty key in the header, so a reader tells them apart by the field
  // alone.
  EXPECT_EQ(h.start_key, "");
  EXPECT_EQ(h.end_key, "");
  EXPECT_EQ(h.epoch, 7u);
  EXPECT_EQ(h.seq, 12u);
  EXPECT_EQ(shard("b", "y").get_header().end_key, "y");
  // The fragment goes straight into the manifest, so the stats still print size 0 while
  // total_bytes and total_rows are summed from the fragment.
  s.manifest.append_delta_fragments({frag("f", "a", "b", 100)}, {9, 1});
  EXPECT_EQ(
      debug_fmt::to_debug_string(s),
      "ShardInfo { table_id: 5, index_id: 1, shard_id: 9, range: -inf..inf, epoch: 7, seq: 12, manifest: 1, "
      "writer: \"w:1\", progress: ShardBuildProgress { cdc_s3_last_file: \"\", compaction_state: {} }, "
      "frag_upload_location: bkt/pre, stats: ShardStats { compaction_start: 0, compaction_finish: 0, "
      "compaction_abort: 0, size: 0 }, total_bytes: 100, total_rows: 10 }");
  // Keys print as hex, so the single byte 1 becomes 01.
  ShardInfoAppendUpdate a{9, RangeBound::key("\x01"), {}, 13, false};
  EXPECT_EQ(debug_fmt::to_debug_string(a),
            "ShardInfoAppendUpdate { shard_id: 9, start_key: 01, frags: [], new_seq: 13, is_base: false }");
}

}  // namespace
}  // namespace nusk::meta::shard_info
