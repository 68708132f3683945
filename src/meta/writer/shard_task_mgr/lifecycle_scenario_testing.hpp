#pragma once
// The life of one index, run on a started MgrFixture over any store: created,
// appended to until its shard splits, each child compacted small, the two
// children merged back, and the index dropped. The store is checked at every
// step, so the same scenario holds the in-memory and the database store to
// one behaviour. The manager must have max_size 1000 (split threshold 750)
// and the workers "w1" and "w2" registered with the fake.

#include <gtest/gtest.h>

#include <algorithm>

#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer::testing {

inline config::MetaServiceConfig scenario_config() {
  config::MetaServiceConfig cfg;
  cfg.shard.shard_scheduler_runner_cnt = 2;
  cfg.shard.max_size = config::ReadableSize{1000};
  cfg.shard.enable_merge = false;  // the scenario asks for its merge itself
  cfg.s3.bucket = "b";
  cfg.s3.prefix = "p";
  return cfg;
}

// Sends the task built around a fresh reply context and waits for its answer.
template <class T, class Build>
Result<T> ask(MgrFixture& f, Build build) {
  auto [ctx, rx] = shard_task::ShardTaskCtx<T>::with_reply(f.time);
  if (!f.mgr->shard_task_sender().send(shard_task::ShardTask(build(std::move(ctx)))))
    return make_error("queue closed");
  std::optional<Result<T>> got = f.run(rx.recv());
  if (!got) return make_error("reply channel closed");
  return std::move(*got);
}

inline std::vector<uint64_t> stored_shard_ids(MgrFixture& f, store::MetaStore& st) {
  std::vector<uint64_t> ids;
  Result<std::vector<shard_info::ShardInfo>> rows = f.run(st.restore_shards());
  EXPECT_TRUE(rows);
  if (rows)
    for (const auto& r : *rows) ids.push_back(r.shard_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

inline std::vector<shard_info::ShardInfo> shards_in_map(MgrFixture& f, const FTSIndexRef& index) {
  std::vector<shard_info::ShardInfo> out;
  for (const ShardRef& s : f.run(index->all_shards())) out.push_back(f.read(s));
  return out;
}

inline void lifecycle_scenario(MgrFixture& f, store::MetaStore& st) {
  Result<grpc::CreateIndexResponse> created = f.run(f.mgr->on_msg_create_index(create_index_request(5)));
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(created->status, 0) << created->error_message;
  FTSIndexRef index = f.run(f.mgr->get_index(5, 1)).value();
  std::vector<shard_info::ShardInfo> shards = shards_in_map(f, index);
  ASSERT_EQ(shards.size(), 1u);
  const shard_info::ShardInfo first = shards[0];
  EXPECT_EQ(stored_shard_ids(f, st), std::vector<uint64_t>{first.shard_id});
  const std::string p = first.range.start.to_bytes();  // the table's key prefix

  // Two appends of 400 bytes: the check after the second one finds 800 of
  // 750 and cuts at the first fragment's middle handle.
  for (int i = 0; i < 2; ++i) {
    Result<shard_task::AppendReply> r = ask<shard_task::AppendReply>(f, [&](shard_task::AppendCtx ctx) {
      grpc::AppendDeltaFragMetaRequest req;
      req.table_id = 5;
      req.index_id = 1;
      req.shard_id = first.shard_id;
      req.worker_node_addr = first.writer;
      req.frag_metas = {frag_over("d" + std::to_string(i), p + "a", p + "g", p + "z", 400)};
      req.last_cdc_file = "cdc-" + std::to_string(i);
      return shard_task::AppendDeltaTask{
          std::move(ctx), std::move(req), {5, 1, first.range.start, first.shard_id}, index};
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first.status, 0);
  }
  // The split runs behind the second reply (on the database store, with real
  // I/O to wait for).
  ASSERT_TRUE(f.settle_until([&] { return f.run(index->shard_count()) == 2; }));
  std::vector<shard_info::ShardInfo> children = shards_in_map(f, index);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].range.start, first.range.start);
  EXPECT_EQ(children[0].range.end, RangeBound::key(p + "g"));
  EXPECT_EQ(children[1].range.start, RangeBound::key(p + "g"));
  EXPECT_EQ(children[1].range.end, first.range.end);
  for (const auto& c : children) {
    EXPECT_EQ(c.epoch, first.epoch + 2);
    EXPECT_EQ(c.seq, 0u);
    EXPECT_FALSE(c.writer.empty());
    EXPECT_EQ(c.manifest.fragments.size(), 2u);  // both fragments span the cut
  }
  EXPECT_NE(children[0].writer, children[1].writer);
  EXPECT_EQ(stored_shard_ids(f, st), (std::vector<uint64_t>{children[0].shard_id, children[1].shard_id}));
  EXPECT_EQ(f.mgr->shard_count().load(), 2u);

  // Each child compacts its level 0 into one small fragment.
  for (size_t i = 0; i < children.size(); ++i) {
    const shard_info::ShardInfo& c = children[i];
    shard_task::ShardTaskHeader h{5, 1, c.range.start, c.shard_id};
    Result<grpc::ErrorCode> scheduled = ask<grpc::ErrorCode>(f, [&](shard_task::ManualCompactionCtx ctx) {
      return shard_task::ManualCompactionTask{std::move(ctx), h, 0};
    });
    ASSERT_TRUE(scheduled);
    ASSERT_EQ(*scheduled, grpc::ErrorCode::Success);
    compaction::CompactionState state;
    {
      std::lock_guard lock(f.workers->mu);
      ASSERT_EQ(f.workers->compactions.size(), i + 1);
      state = f.workers->compactions.back();
    }
    std::string lo = i == 0 ? p + "a" : p + "h";
    Result<grpc::FinishCompactFragResponse> applied =
        ask<grpc::FinishCompactFragResponse>(f, [&](shard_task::ApplyCompactionCtx ctx) {
          return shard_task::ApplyCompactionTask{std::move(ctx),
                                                 c.get_header(),
                                                 state.get_compaction_state_key(),
                                                 state,
                                                 {frag_over("c" + std::to_string(i), lo, lo, lo, 10)},
                                                 index};
        });
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->status, 0);
  }

  // The two small children merge back into one shard over the table.
  Result<rt::Unit> merged = ask<rt::Unit>(f, [&](shard_task::UnitCtx ctx) {
    return shard_task::MergeTask{std::move(ctx), children[0].range.start, index, children[0].shard_id};
  });
  ASSERT_TRUE(merged);
  std::vector<shard_info::ShardInfo> after = shards_in_map(f, index);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].range, first.range);
  EXPECT_EQ(after[0].manifest.fragments.size(), 2u);
  EXPECT_EQ(stored_shard_ids(f, st), std::vector<uint64_t>{after[0].shard_id});
  EXPECT_EQ(f.mgr->shard_count().load(), 1u);

  Status dropped = f.run(f.mgr->remove_index(5, 1));
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_TRUE(stored_shard_ids(f, st).empty());
  EXPECT_TRUE(f.run(st.restore_indexes())->empty());
  EXPECT_FALSE(f.run(f.mgr->get_index(5, 1)));

  EXPECT_EQ(f.drained(), (std::vector<std::string>{"Add", "Append", "Append", "Split", "Update", "Update",
                                                   "Merge", "Remove"}));
}

}  // namespace nusk::meta::writer::testing
