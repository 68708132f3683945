// Cutting a shard in two: the store first, then the index's shard map in one
// step, the patrol, the announcement and the workers.
//
// The caller holds the parent's record lock (read or write) throughout; the
// map is changed under that lock, which the writer side's lock order allows
// (record locks before the index map and the shard map).
//
// A split whose COMMIT answer was lost (a deadline) may have been stored:
// the rows at the children's start keys are read again, under the same
// change gate, and the service follows what they hold, the children as
// after a commit, or the parent kept when its row is still there.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "platform/base/co_try.hpp"
#include "platform/log/log.hpp"
#include "platform/mysql/error_codes.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {

namespace asio = boost::asio;

using debug_fmt::dbg;
using ::nusk::common::shard::HandleRange;
using shard_info::ShardInfo;

namespace {

std::string ranges_text(const std::vector<HandleRange>& ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i) out += ", ";
    out += ranges[i].log_form();
  }
  return out + "]";
}

// After a split whose outcome is unknown: the children with the ids of their
// rows when the store holds them, none when it still holds the parent's row
// (nothing was written), an error when the rows cannot be read or are
// neither (the range changed otherwise meanwhile).
awaitable<Result<std::optional<std::vector<ShardInfo>>>> stored_children(store::MetaStore& store,
                                                                         const ShardInfo& parent,
                                                                         std::vector<ShardInfo> children) {
  mysql::Deadline deadline = store.deadline();
  for (size_t i = 0; i < children.size(); ++i) {
    ShardInfo& c = children[i];
    std::string start = c.range.start.to_bytes();
    NUSK_CO_AWAIT_TRY(row, store.read_shard(c.table_id, c.index_id, std::move(start), deadline));
    if (i == 0 && row && row->shard_id == parent.shard_id) co_return std::nullopt;
    if (!row || row->epoch != c.epoch || !(row->range == c.range))
      co_return make_error(fmt::format(
          "split_shards: the row at start_key={} is neither the parent nor the child, "
          "row={}",
          c.range.start.log_form(),
          row ? fmt::format("shard_id={} epoch={}", row->shard_id, row->epoch) : std::string("none")));
    c.shard_id = row->shard_id;
  }
  co_return std::move(children);
}

}  // namespace

awaitable<ShardSplitResult> ShardTaskManager::maybe_split_shards(const ShardInfo& parent, bool lowered) {
  if (!parent.progress.compaction_state.empty()) {
    ShardSplitResult::Yield y;
    rt::WallTime now = time_->wall_now();
    for (const auto& [key, state] : parent.progress.compaction_state) {
      double age =
          now > state.start_time ? std::chrono::duration<double>(now - state.start_time).count() : 0.0;
      y.compactions.emplace_back(state.level, age);
    }
    co_return ShardSplitResult{std::move(y)};
  }
  if (!parent.should_split(config_.shard, lowered))
    co_return ShardSplitResult{
        ShardSplitResult::NoNeed{parent.get_total_estimated_bytes(), parent.get_total_estimated_rows()}};

  std::vector<std::string> points = parent.manifest.compute_split_points(parent.range);
  if (points.empty()) {
    NUSK_INFO(
        kTarget,
        "maybe_split_shards: need to split, but can't get a split point. range={}, shard_id={}, size={}",
        parent.range.log_form(), parent.shard_id, parent.get_total_estimated_bytes());
    co_return ShardSplitResult{ShardSplitResult::CanNotSplit{}};
  }
  std::vector<HandleRange> ranges;
  RangeBound start = parent.range.start;
  for (std::string& p : points) {
    RangeBound cut = RangeBound::key(std::move(p));
    ranges.push_back(HandleRange{start, cut});
    start = std::move(cut);
  }
  ranges.push_back(HandleRange{std::move(start), parent.range.end});

  Result<std::vector<ShardInfo>> children = co_await split_shards(parent, std::move(ranges));
  if (!children) co_return ShardSplitResult{ShardSplitResult::Failed{std::move(children).error()}};
  co_return ShardSplitResult{ShardSplitResult::Splitted{std::move(*children)}};
}

awaitable<Result<std::vector<ShardInfo>>> ShardTaskManager::split_shards(const ShardInfo& parent,
                                                                         std::vector<HandleRange> ranges) {
  NUSK_INFO(kTarget, "try split shards, from={:?}, into={}", dbg(parent), ranges_text(ranges));
  std::vector<std::string> writers;
  writers.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::optional<std::string> addr = co_await workers_->select_worker_node_addr();
    writers.push_back(addr.value_or(std::string()));
  }
  std::vector<ShardInfo> children = parent.new_from_split(ranges, std::move(writers));

  // The index before the store write: a missing index leaves nothing changed.
  Result<FTSIndexRef> index = co_await get_index(parent.table_id, parent.index_id);
  if (!index) co_return std::unexpected(std::move(index).error());
  // Held to the end: a removal of the index waits for the children to be in
  // the map, the patrol and the workers' schedules, and takes them all out.
  std::optional<fts_index::FTSIndex::ChangeGuard> gate = co_await (*index)->begin_change();
  if (!gate)
    co_return make_error(fmt::format("split_shards: index is being removed, table_id={}, index_id={}",
                                     parent.table_id, parent.index_id));
  // Kept for reading the rows back should the answer be lost.
  std::vector<ShardInfo> asked = children;
  Result<std::vector<ShardInfo>> stored = co_await store_->split_shards(parent, std::move(children), 0);
  if (!stored && stored.error().code() == mysql::Errc::commit_outcome_unknown) {
    std::vector<ShardInfo> sent_rows = asked;
    Result<std::optional<std::vector<ShardInfo>>> found =
        co_await stored_children(*store_, parent, std::move(sent_rows));
    if (!found) {
      NUSK_WARN(kTarget, "split_shards: outcome unknown, can't read the rows back, shard_id={}, e={}",
                parent.shard_id, found.error().chain());
      // Read again later, under the parent's lock, while the map holds it.
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, settle_split(weak_from_this(), parent, std::move(asked), ranges), asio::detached);
    } else if (!*found) {
      NUSK_INFO(kTarget, "split_shards: outcome unknown, the parent's row is stored, not split, shard_id={}",
                parent.shard_id);
    } else {
      NUSK_WARN(kTarget,
                "split_shards: outcome unknown, the children are stored, the map follows them, shard_id={}",
                parent.shard_id);
      stored = std::move(**found);
    }
  }
  if (!stored) co_return std::unexpected(std::move(stored).error());
  Result<std::vector<ShardInfo>> done = co_await follow_split(*index, parent, std::move(*stored), ranges);
  co_return done;
}

awaitable<void> ShardTaskManager::settle_split(std::weak_ptr<ShardTaskManager> weak, ShardInfo parent,
                                               std::vector<ShardInfo> children,
                                               std::vector<HandleRange> ranges) {
  rt::TimeRef time;
  if (std::shared_ptr<ShardTaskManager> self = weak.lock()) time = self->time_;
  if (!time) co_return;
  for (rt::Duration pause = kSettlePause;; pause = std::min(pause * 2, kSettlePauseMax)) {
    co_await time->sleep_for(pause);
    std::shared_ptr<ShardTaskManager> self = weak.lock();
    if (!self || self->stopped_.load()) co_return;
    bool again = co_await self->settle_split_once(parent, children, ranges);
    if (!again) co_return;
  }
}

awaitable<bool> ShardTaskManager::settle_split_once(const ShardInfo& parent,
                                                    const std::vector<ShardInfo>& children,
                                                    const std::vector<HandleRange>& ranges) {
  Result<FTSIndexRef> index = co_await get_index(parent.table_id, parent.index_id);
  if (!index) co_return false;
  std::optional<ShardRef> ref = co_await (*index)->get_shard(parent.range.start);
  if (!ref) co_return false;
  // The parent's lock, then the change gate, as a split takes them; the map
  // must still hold the parent (a removal or a restore has settled it
  // otherwise).
  rt::ReadGuard<ShardInfo> rec = co_await (*ref)->read();
  if (rec->shard_id != parent.shard_id) co_return false;
  bool held = co_await (*index)->holds(parent.range.start, *ref);
  if (!held) co_return false;
  std::optional<fts_index::FTSIndex::ChangeGuard> gate = co_await (*index)->begin_change();
  if (!gate) co_return false;
  std::vector<ShardInfo> sent_rows = children;
  Result<std::optional<std::vector<ShardInfo>>> found =
      co_await stored_children(*store_, *rec, std::move(sent_rows));
  if (!found) {
    NUSK_WARN(kTarget, "split_shards: outcome still unknown, can't read the rows back, shard_id={}, e={}",
              parent.shard_id, found.error().chain());
    co_return true;
  }
  if (!*found) {
    NUSK_INFO(kTarget, "split_shards: outcome unknown, the parent's row is stored, not split, shard_id={}",
              parent.shard_id);
    co_return false;
  }
  NUSK_WARN(kTarget,
            "split_shards: outcome unknown, the children are stored, the map follows them, shard_id={}",
            parent.shard_id);
  Result<std::vector<ShardInfo>> done = co_await follow_split(*index, *rec, std::move(**found), ranges);
  (void)done;  // what failed after the commit is logged there
  co_return false;
}

awaitable<Result<std::vector<ShardInfo>>> ShardTaskManager::follow_split(
    const FTSIndexRef& index, const ShardInfo& parent, std::vector<ShardInfo> children,
    const std::vector<HandleRange>& ranges) {
  std::optional<std::vector<ShardInfo>> stored(std::move(children));
  // From here on the store holds the children: every step is done, and what
  // fails is logged, not answered (the shard is split either way).
  Status first_err;
  auto keep = [&first_err](Status st) {
    if (!st && first_err) first_err = std::move(st);
  };
  // One change of the shard map: a lookup sees the parent or the children.
  std::vector<std::pair<RangeBound, ShardRef>> added;
  added.reserve(stored->size());
  for (const ShardInfo& c : *stored)
    added.emplace_back(c.range.start, std::make_shared<fts_index::ShardRecord>(c));
  std::vector<RangeBound> removed{parent.range.start};
  co_await index->replace_shards(std::move(removed), std::move(added));

  ModifyCollector collector(*workers_);
  if (!parent.writer.empty()) collector.set_remove_shard(parent.writer, parent.shard_id);
  keep(patrol_->remove(parent.shard_id));
  std::vector<uint64_t> unplaced;
  for (const ShardInfo& c : *stored) {
    if (c.writer.empty()) {
      unplaced.push_back(c.shard_id);
    } else {
      collector.set_add_shard(c, index, true);
    }
    keep(patrol_->insert(c.shard_id, index, c.range.start, c.stats));
  }
  shard_count_.fetch_add(stored->size() - 1);
  metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"split"}).inc();
  event_publisher_.publish(
      shard_event::ShardEvent(shard_event::ShardEvent::Split{index->event_index_info(), parent, *stored}));
  publish_shard_count();
  Status sent = co_await std::move(collector).send_all();
  keep(std::move(sent));

  if (log::enabled(log::Level::Info, kTarget)) {
    std::string ids, sizes;
    for (const ShardInfo& c : *stored) {
      if (!ids.empty()) ids += ", ";
      ids += fmt::format("shard_id={}", c.shard_id);
      if (!sizes.empty()) sizes += ",";
      sizes += fmt::format("size={}", c.get_total_estimated_bytes());
    }
    log::write(log::Level::Info, kTarget,
               fmt::format("split_shards: splitted. {:?} ===> {}, thres={}, new_range={}, new_sizes={:?}",
                           dbg(parent), ids, config_.shard.split_threshold_bytes(), ranges_text(ranges),
                           dbg(sizes)));
  }
  // No worker registered: the split stands and the children wait for one
  // (the patrol reschedules shards that no worker reports on).
  if (!unplaced.empty())
    NUSK_INFO(kTarget, "split_shards: committed, no worker node registered, unplaced shards={:?}",
              dbg(unplaced));
  if (!first_err)
    NUSK_WARN(kTarget, "split_shards: committed, but a later step failed, shard_id={}, e={}", parent.shard_id,
              first_err.error().chain());
  co_return std::move(*stored);
}

}  // namespace nusk::meta::writer::shard_task_mgr
