// Compaction scheduling: recording a compaction on a shard, persisting it and
// handing it to the worker that builds the shard.

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {

using ::nusk::common::shard::SplittableFrag;
using shard_info::CompactionState;

namespace {

// A fragment without property counts 0: the log line must not end the service.
uint64_t input_size(const CompactionState& state) {
  uint64_t sum = 0;
  for (const SplittableFrag& e : state.input_frags)
    if (e.f.property) sum += e.f.property->size;
  return sum;
}

uint64_t level0_segs(const ::nusk::common::shard::ShardManifest& m) {
  uint64_t segs = 0;
  for (size_t i = m.l0_begin(); i < m.fragments.size(); ++i) segs += m.fragments[i].f.segs.size();
  return segs;
}

}  // namespace

awaitable<Status> ShardTaskManager::schedule_compaction_if_not_overlapped(
    shard_info::ShardInfo& shard, std::vector<SplittableFrag> input,
    std::vector<CompactionState>& scheduled) {
  if (shard.is_overlapped_with_running_compaction(input)) co_return Status{};
  Result<shard_info::ShardInfoUpdate> update = shard.process_add_compaction(std::move(input));
  if (!update) co_return std::unexpected(std::move(update).error());
  auto [key, state] = *update->compaction;

  Status stored = co_await update_held_shard("schedule_compaction", shard, *update);
  if (!stored) co_return stored;
  shard.apply_update(std::move(*update));
  shard.stats.compaction_start().fetch_add(1);

  Status handed = co_await workers_->send_add_compaction(shard, state);
  if (!handed) {
    // Nobody runs it: left recorded, it would block every later split of the
    // shard (a split yields to running compactions) and no heartbeat would
    // ever abort it, as no proxy tracks it. Running compactions live in
    // memory only (the stored row never carries them), so taking it back
    // here is complete; it counts as aborted.
    shard.progress.compaction_state.erase(key);
    shard.stats.compaction_abort().fetch_add(1);
    NUSK_WARN(kTarget, "schedule_compaction: worker did not take compaction={}, taken back, e={}",
              state.to_short_string(), handed.error().chain());
    co_return handed;
  }

  NUSK_INFO(
      kTarget,
      "schedule_compaction: start compaction={}, compaction_key={:?}, origin_fragments={}, input_size={}, "
      "l0={}, current={}",
      state.to_short_string(), debug_fmt::dbg(key), shard.manifest.fragments.size(), input_size(state),
      shard.manifest.first_l0, shard.progress.compaction_state.size());
  metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"compaction_scheduled"}).inc();
  scheduled.push_back(std::move(state));
  co_return Status{};
}

awaitable<Status> ShardTaskManager::maybe_schedule_compact(shard_info::ShardInfo& shard,
                                                           std::vector<CompactionState>& scheduled) {
  const config::ShardConfig& cfg = config_.shard;
  const config::LeveledCompactionConfig& lc = cfg.leveled_compaction;
  if (!cfg.compaction_allowed(shard.progress.compaction_state.size())) co_return Status{};

  const auto& m = shard.manifest;
  uint64_t l0 = m.l0_count();
  bool l0_due = (lc.l0_compaction_fragments != 0 && l0 >= lc.l0_compaction_fragments) ||
                (lc.l0_compaction_segs != 0 && l0 != 0 && level0_segs(m) > lc.l0_compaction_segs);
  if (l0_due) {
    std::vector<SplittableFrag> input = m.l0_cloned();
    if (!input.empty()) {
      Status s = co_await schedule_compaction_if_not_overlapped(shard, std::move(input), scheduled);
      if (!s) co_return s;
    }
  }

  if (cfg.compaction_allowed(shard.progress.compaction_state.size()) &&
      shard.manifest.should_compact_l1(lc)) {
    std::vector<SplittableFrag> input = shard.manifest.l1_cloned();
    if (input.size() >= 2) {
      Status s = co_await schedule_compaction_if_not_overlapped(shard, std::move(input), scheduled);
      if (!s) co_return s;
    }
  }
  co_return Status{};
}

}  // namespace nusk::meta::writer::shard_task_mgr
