// Joining adjacent shards into one: the store first, then memory, the
// patrol, the announcement and the workers.
//
// A merge whose COMMIT answer was lost (a deadline) may have been stored:
// the row at the merged range's start is read again, under the same change
// gate, and the service follows it, the merged shard as after a commit, or
// the inputs kept when the first of them is still stored.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base/co_try.hpp"
#include "platform/log/log.hpp"
#include "platform/mysql/error_codes.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {

namespace asio = boost::asio;

namespace {

std::string list_form(const std::vector<shard_info::ShardInfo>& shards) {
  return fmt::format("{:?}", debug_fmt::dbg(shards));
}

// After a merge whose outcome is unknown: the merged record with the id of
// its row when the store holds it, none when it still holds the first
// input's row (nothing was written), an error when the row cannot be read or
// is neither.
awaitable<Result<std::optional<shard_info::ShardInfo>>> stored_merged(store::MetaStore& store,
                                                                      const shard_info::ShardInfo& first,
                                                                      shard_info::ShardInfo merged) {
  mysql::Deadline deadline = store.deadline();
  std::string start = merged.range.start.to_bytes();
  NUSK_CO_AWAIT_TRY(row, store.read_shard(merged.table_id, merged.index_id, std::move(start), deadline));
  if (row && row->shard_id == first.shard_id) co_return std::nullopt;
  if (!row || row->epoch != merged.epoch || !(row->range == merged.range))
    co_return make_error(fmt::format(
        "merge_shards: the row at start_key={} is neither the first input nor the merged shard, row={}",
        merged.range.start.log_form(),
        row ? fmt::format("shard_id={} epoch={}", row->shard_id, row->epoch) : std::string("none")));
  merged.shard_id = row->shard_id;
  co_return std::move(merged);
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
  // Kept for reading the row back should the answer be lost.
  shard_info::ShardInfo asked = *merged;
  Result<shard_info::ShardInfo> stored =
      co_await store_->merge_shards(std::move(old_ptrs), std::move(*merged));
  if (!stored && stored.error().code() == mysql::Errc::commit_outcome_unknown) {
    shard_info::ShardInfo sent_row = asked;
    Result<std::optional<shard_info::ShardInfo>> found =
        co_await stored_merged(*store_, olds.front(), std::move(sent_row));
    if (!found) {
      NUSK_WARN(kTarget, "merge_shards: outcome unknown, can't read the row back, original_shards={}, e={}",
                list_form(olds), found.error().chain());
      // Read again later, under the inputs' locks, while the map holds them.
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, settle_merge(weak_from_this(), olds, std::move(asked)), asio::detached);
    } else if (!*found) {
      NUSK_INFO(kTarget,
                "merge_shards: outcome unknown, the inputs are stored, not merged, original_shards={}",
                list_form(olds));
    } else {
      NUSK_WARN(kTarget,
                "merge_shards: outcome unknown, the merged shard is stored, the map follows it, shard_id={}",
                (*found)->shard_id);
      stored = std::move(**found);
    }
  }
  if (!stored) co_return std::unexpected(std::move(stored).error());
  Status done = co_await follow_merge(*index, olds, std::move(*stored));
  co_return done;
}

awaitable<void> ShardTaskManager::settle_merge(std::weak_ptr<ShardTaskManager> weak,
                                               std::vector<shard_info::ShardInfo> olds,
                                               shard_info::ShardInfo merged) {
  rt::TimeRef time;
  if (std::shared_ptr<ShardTaskManager> self = weak.lock()) time = self->time_;
  if (!time) co_return;
  for (rt::Duration pause = kSettlePause;; pause = std::min(pause * 2, kSettlePauseMax)) {
    co_await time->sleep_for(pause);
    std::shared_ptr<ShardTaskManager> self = weak.lock();
    if (!self || self->stopped_.load()) co_return;
    bool again = co_await self->settle_merge_once(olds, merged);
    if (!again) co_return;
  }
}

awaitable<bool> ShardTaskManager::settle_merge_once(const std::vector<shard_info::ShardInfo>& olds,
                                                    const shard_info::ShardInfo& merged) {
  Result<FTSIndexRef> index = co_await get_index(merged.table_id, merged.index_id);
  if (!index) co_return false;
  // The inputs' locks in key order, the first one for writing, as a merge
  // takes them, then the change gate; the map must still hold every input
  // (a removal or a restore has settled them otherwise). The records are
  // held for as long as their guards: following the merge takes them out of
  // the map, which may have held the last reference.
  std::vector<ShardRef> refs;
  std::optional<rt::WriteGuard<shard_info::ShardInfo>> first;
  std::vector<rt::ReadGuard<shard_info::ShardInfo>> rest;
  std::vector<shard_info::ShardInfo> current;
  for (const shard_info::ShardInfo& old : olds) {
    std::optional<ShardRef> ref = co_await (*index)->get_shard(old.range.start);
    if (!ref) co_return false;
    refs.push_back(*ref);
    if (!first) {
      rt::WriteGuard<shard_info::ShardInfo> w = co_await (*ref)->write();
      first.emplace(std::move(w));
      current.push_back(**first);
    } else {
      rt::ReadGuard<shard_info::ShardInfo> r = co_await (*ref)->read();
      rest.push_back(std::move(r));
      current.push_back(*rest.back());
    }
    if (current.back().shard_id != old.shard_id) co_return false;
    bool held = co_await (*index)->holds(old.range.start, *ref);
    if (!held) co_return false;
  }
  std::optional<fts_index::FTSIndex::ChangeGuard> gate = co_await (*index)->begin_change();
  if (!gate) co_return false;
  shard_info::ShardInfo sent_row = merged;
  Result<std::optional<shard_info::ShardInfo>> found =
      co_await stored_merged(*store_, current.front(), std::move(sent_row));
  if (!found) {
    NUSK_WARN(kTarget,
              "merge_shards: outcome still unknown, can't read the row back, original_shards={}, e={}",
              list_form(current), found.error().chain());
    co_return true;
  }
  if (!*found) {
    NUSK_INFO(kTarget, "merge_shards: outcome unknown, the inputs are stored, not merged, original_shards={}",
              list_form(current));
    co_return false;
  }
  NUSK_WARN(kTarget,
            "merge_shards: outcome unknown, the merged shard is stored, the map follows it, shard_id={}",
            (*found)->shard_id);
  Status done = co_await follow_merge(*index, current, std::move(**found));
  if (!done)
    NUSK_WARN(kTarget, "merge_shards: committed, but a later step failed, e={}", done.error().chain());
  co_return false;
}

awaitable<Status> ShardTaskManager::follow_merge(const FTSIndexRef& index,
                                                 const std::vector<shard_info::ShardInfo>& olds,
                                                 shard_info::ShardInfo merged) {
  std::optional<shard_info::ShardInfo> stored(std::move(merged));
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
  std::vector<ShardRef> removed = co_await index->replace_shards(std::move(old_starts), std::move(added));
  if (!stored->writer.empty()) collector.set_add_shard(*stored, index, true);
  keep(patrol_->insert(stored->shard_id, index, stored->range.start, stored->stats));
  event_publisher_.publish(
      shard_event::ShardEvent(shard_event::ShardEvent::Merge{index->event_index_info(), olds, *stored}));
  metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"merge_succeed"}).inc();
  shard_count_.fetch_sub(olds.size() - 1);
  publish_shard_count();
  Status sent = co_await std::move(collector).send_all();
  keep(std::move(sent));
  co_return first_err;
}

}  // namespace nusk::meta::writer::shard_task_mgr
