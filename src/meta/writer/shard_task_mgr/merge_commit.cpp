// Joining adjacent shards into one: the store first, then memory, the
// patrol, the announcement and the workers.

#include <fmt/format.h>

#include <algorithm>

#include "src/meta/metrics.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {

namespace {

std::string list_form(const std::vector<shard_info::ShardInfo>& shards) {
  return fmt::format("{:?}", debug_fmt::dbg(shards));
}

}  // namespace

awaitable<Status> ShardTaskManager::merge_shards(std::vector<shard_info::ShardInfo> olds,
                                                 std::string writer) {
  if (olds.size() < 2)
    co_return make_error("merge_shards: can't merge, less than 2 shards, original_shards=" + list_form(olds));
  std::sort(olds.begin(), olds.end(), [](const shard_info::ShardInfo& a, const shard_info::ShardInfo& b) {
    return a.range.start < b.range.start;
  });
  for (size_t i = 1; i < olds.size(); ++i) {
    if (!(olds[i - 1].range.end == olds[i].range.start))
      co_return make_error(
          fmt::format("merge_shards: can't merge, not adjacent, original_shards={}, left={} right={}",
                      list_form(olds), olds[i - 1].range.end.log_form(), olds[i].range.start.log_form()));
  }
  Result<shard_info::ShardInfo> merged = shard_info::ShardInfo::new_from_merge(olds, std::move(writer));
  if (!merged) co_return std::unexpected(std::move(merged).error());
  // Running compactions belong to the old shard ids; the caller merges only
  // shards without any, and none is carried over.
  merged->progress.compaction_state.clear();

  // The index before the store write: a missing index leaves nothing changed.
  Result<FTSIndexRef> index = co_await get_index(olds.front().table_id, olds.front().index_id);
  if (!index) co_return std::unexpected(std::move(index).error());
  // Held to the end, as in a split.
  std::optional<fts_index::FTSIndex::ChangeGuard> gate = co_await (*index)->begin_change();
  if (!gate)
    co_return make_error(fmt::format("merge_shards: index is being removed, table_id={}, index_id={}",
                                     olds.front().table_id, olds.front().index_id));

  std::vector<const shard_info::ShardInfo*> old_ptrs;
  for (const auto& s : olds) old_ptrs.push_back(&s);
  Result<shard_info::ShardInfo> stored =
      co_await store_->merge_shards(std::move(old_ptrs), std::move(*merged));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  NUSK_INFO(kTarget, "merge_shards: merged, {} =====> {:?}", list_form(olds), debug_fmt::dbg(*stored));

  // From here on the store holds the merged shard: every step is done, and
  // the first error is reported at the end.
  Status first_err;
  auto keep = [&first_err](Status st) {
    if (!st && first_err) first_err = std::move(st);
  };
  ModifyCollector collector(*workers_);
  std::vector<RangeBound> old_starts;
  for (const auto& old : olds) {
    old_starts.push_back(old.range.start);
    if (!old.writer.empty()) collector.set_remove_shard(old.writer, old.shard_id);
    keep(patrol_->remove(old.shard_id));
  }
  // The merged shard counts its own traffic from now on, on the manager's
  // clock (the left record's statistics may be a placeholder without one).
  stored->stats = writer::common::ShardStats(time_);
  stored->stats.on_write(stored->manifest.fragments);
  auto shard = std::make_shared<fts_index::ShardRecord>(*stored);
  // One change of the shard map: a lookup sees the old shards or the merged one.
  std::vector<std::pair<RangeBound, ShardRef>> added;
  added.emplace_back(stored->range.start, shard);
  std::vector<ShardRef> removed = co_await (*index)->replace_shards(std::move(old_starts), std::move(added));
  if (!stored->writer.empty()) collector.set_add_shard(*stored, *index, true);
  keep(patrol_->insert(stored->shard_id, *index, stored->range.start, stored->stats));
  event_publisher_.publish(
      shard_event::ShardEvent(shard_event::ShardEvent::Merge{(*index)->event_index_info(), olds, *stored}));
  metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"merge_succeed"}).inc();
  shard_count_.fetch_sub(olds.size() - 1);
  metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(shard_count_.load()));
  Status sent = co_await std::move(collector).send_all();
  keep(std::move(sent));
  co_return first_err;
}

}  // namespace nusk::meta::writer::shard_task_mgr
