/*
 * Keeps a table of tracked shards inside one coroutine and turns it, at intervals, into merge and
 * reschedule tasks. The public methods only put messages on a queue; patrol_loop receives them,
 * applies them to its local table, and runs a pass over that table when the interval fires.
 * Because the loop alone touches the table, it needs no lock, while the sizes and heartbeats
 * inside the entries are atomics read with relaxed order. Once the loop ends its receiver is gone,
 * and the public methods report a closed channel or no count.
 */
#include "src/meta/writer/shard_patrol_runner/shard_patrol_runner.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/runtime/interval.hpp"
#include "platform/runtime/select.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/writer/common/wall_time.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"

namespace nusk::meta::writer::shard_patrol_runner {

namespace {
// Moves the fields out of `ins`, so a message can be applied only once. The whole entry is
// replaced, including the statistics handle, so later passes read the cells of the newest insert.
void apply_insert(PatrolTable& table, ShardStatsCollectorTask::Insert& ins) {
  table.insert_or_assign(ins.shard_id,
                         PatrolEntry{std::move(ins.index), std::move(ins.start_key), std::move(ins.stats)});
}
}  // namespace

void apply_collector_task(PatrolTable& table, ShardStatsCollectorTask msg) {
  if (auto* ins = std::get_if<ShardStatsCollectorTask::Insert>(&msg.kind)) {
    apply_insert(table, *ins);
  } else if (auto* all = std::get_if<ShardStatsCollectorTask::InsertAll>(&msg.kind)) {
    for (ShardStatsCollectorTask::Insert& one : all->shards) apply_insert(table, one);
  } else if (auto* count = std::get_if<ShardStatsCollectorTask::CountOf>(&msg.kind)) {
    size_t n = 0;
    // A linear scan that adds each comparison as 0 or 1. Entries without an index are tested first
    // and count as 0.
    for (const auto& [id, e] : table)
      n += e.index && e.index->table_id() == count->table_id && e.index->index_id() == count->index_id;
    if (count->reply) count->reply->send(n);
  } else {
    // Remove is the one kind left here; a kind added to the variant without its own branch would
    // make std::get throw.
    table.erase(std::get<ShardStatsCollectorTask::Remove>(msg.kind).shard_id);
  }
}

bool is_check_pass(uint64_t pass, const config::ShardConfig& cfg) {
  uint64_t tick = cfg.merge_strategy.merge_check_tick;
  // The zero test must come first, since a modulo by zero is undefined; a tick of 0 thus means no
  // check pass at all. With a tick of 3, passes 0, 3 and 6 are check passes.
  return tick != 0 && pass % tick == 0;
}

// Indexes are told apart by object address, not by their ids. Which shard stands for an index
// depends on the map's iteration order, so callers must not count on a particular one.
std::vector<std::pair<FTSIndexRef, RangeBound>> one_shard_per_index(const PatrolTable& table) {
  std::unordered_set<const fts_index::FTSIndex*> seen;
  std::vector<std::pair<FTSIndexRef, RangeBound>> out;
  for (const auto& [id, e] : table) {
    if (!e.index) continue;
    if (seen.insert(e.index.get()).second) out.emplace_back(e.index, e.start_key);
  }
  return out;
}

// Works in two steps: a scan sorts shards into two lists of pointers, then the tasks are sent. The
// pointers stay valid because the table is const here and the function does not suspend between
// the steps.
ShardPatrolResult patrol_pass(uint64_t pass, const config::ShardConfig& cfg, const PatrolTable& table,
                              uint64_t now_ms, const rt::Sender<ShardTask>& tasks, const rt::TimeRef& time) {
  auto& size_histogram = *metrics::SHARD_SIZE_HISTOGRAM;
  for (const auto& [id, e] : table)
    size_histogram.observe(double(e.stats.size().load(std::memory_order_relaxed)));

  // Sizes are observed above this return, so the histogram is fed on passes that send nothing too.
  if (!is_check_pass(pass, cfg)) return {};

  const uint64_t cold_bound = cfg.merge_candidate_bytes();
  const uint64_t limit_ms = cfg.no_heartbeat_limit_ms();
  const double write_qps = cfg.merge_strategy.write_qps;

  // Only the candidates are collected; an idle shard costs a few atomic reads.
  std::vector<std::pair<uint64_t, const PatrolEntry*>> cold;
  std::vector<std::pair<uint64_t, const PatrolEntry*>> orphans;
  // Orphanhood first: a shard no worker reports on (its writer left, or it
  // has none) is rescheduled whatever its size and rate; a merge would only
  // hand its key range to the same missing writer.
  for (const auto& [id, e] : table) {
    uint64_t last = e.stats.last_heartbeat_ms().load(std::memory_order_relaxed);
    // The first test keeps last + limit_ms from wrapping round, which would make a very late
    // heartbeat look ancient. Adding to `last` rather than subtracting from now_ms also copes with
    // a heartbeat ahead of the clock. The comparison is strict: with a limit of 40,000 ms, an age
    // of 40,000 is still alive and 40,001 is silent.
    bool silent = last > std::numeric_limits<uint64_t>::max() - limit_ms ? false : last + limit_ms < now_ms;
    if (silent) {
      orphans.emplace_back(id, &e);
      continue;
    }
    // Both bounds are exclusive, so a shard exactly at the size bound or at write_qps is not cold.
    // Turning merging off affects this list only; orphans are still collected.
    if (cfg.enable_merge && e.stats.size().load(std::memory_order_relaxed) < cold_bound &&
        write_qps > e.stats.qps())
      cold.emplace_back(id, &e);
  }

  ShardPatrolResult result;
  for (const auto& [id, e] : cold) {
    shard_task::MergeTask t{shard_task::UnitCtx(time, std::nullopt, shard_task::label::kMerge), e->start_key,
                            e->index, id};
    // A refused send returns at once, skipping the remaining merges and the reschedules, which go
    // to the same queue. The counts cover accepted tasks only.
    if (!tasks.send(ShardTask(std::move(t)))) return result;
    ++result.try_merge_count;
  }
  for (const auto& [id, e] : orphans) {
    shard_task::ShardTaskHeader h{e->index->table_id(), e->index->index_id(), e->start_key, id};
    // The final `true` is if_orphaned: the runner is to check again that the shard is still
    // orphaned before moving it.
    shard_task::NeedRescheduleTask t{shard_task::UnitCtx(time, std::nullopt, shard_task::label::kResche),
                                     std::move(h), true};
    if (!tasks.send(ShardTask(std::move(t)))) break;
    ++result.try_resche_count;
  }
  if (result.try_merge_count != 0 || result.try_resche_count != 0)
    NUSK_INFO(kTarget, "ShardStatsPatrol: try_merge_count={}, try_resche_count={}", result.try_merge_count,
              result.try_resche_count);
  return result;
}

namespace {

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once the constructor that starts the loop has returned.
rt::awaitable<void> patrol_loop(config::ShardConfig cfg, rt::Receiver<ShardStatsCollectorTask> queue,
                                rt::Sender<ShardTask> tasks, rt::TimeRef time, StoredLook look,
                                util::QuitReceiver quit_rx) {
  std::optional<rt::Interval> interval;
  rt::Duration period =
      std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds(cfg.patrol_interval.as_nanos()));
  if (period > rt::Duration::zero()) {
    rt::Executor ex = co_await boost::asio::this_coro::executor;
    interval.emplace(time, ex, period);
  } else {
    NUSK_ERROR(kTarget, "ShardStatsPatrol: patrol_interval is zero, no patrol pass will run");
  }
  uint64_t pass = 0;
  PatrolTable table;
  for (;;) {
    // Holds the position of the ready source in the select call: 0 for quit, 1 for the queue, 2
    // for the interval.
    size_t which = 0;
    if (interval)
      which = co_await rt::select(quit_rx, queue, *interval);
    else
      which = co_await rt::select(quit_rx, queue);
    if (which == 0) break;
    if (which == 1) {
      std::optional<ShardStatsCollectorTask> msg = queue.try_recv();
      if (!msg) break;  // every sender is gone
      apply_collector_task(table, std::move(*msg));
      // What is queued already is taken in one go: a restore inserts every
      // shard of the table at once, and a wait per message costs more than
      // the message.
      while ((msg = queue.try_recv())) apply_collector_task(table, std::move(*msg));
      continue;
    }
    // Position 2 exists only in the three-way select, so `interval` holds a value here.
    co_await interval->tick();
    patrol_pass(pass, cfg, table, common::unix_ms(time->wall_now()), tasks, time);
    // An index removed at another instance keeps its shards tracked here,
    // fresh and busy as ever: only the store tells.
    if (look && is_check_pass(pass, cfg))
      for (const auto& [index, start] : one_shard_per_index(table)) look(index, start);
    // Raised after the looks, so that patrol_pass and the looks judge the same number. Queue
    // messages do not advance it.
    ++pass;
  }
}

}  // namespace

// Creates the channel while delegating, so that the private constructor has both ends at hand: one
// for queue_, one for the loop.
ShardStatsPatrol::ShardStatsPatrol(const rt::Executor& ex, config::ShardConfig cfg,
                                   rt::Sender<ShardTask> tasks, rt::TimeRef time, StoredLook look)
    : ShardStatsPatrol(ex, std::move(cfg), std::move(tasks), std::move(time), std::move(look),
                       rt::unbounded_channel<ShardStatsCollectorTask>()) {}

ShardStatsPatrol::ShardStatsPatrol(
    const rt::Executor& ex, config::ShardConfig cfg, rt::Sender<ShardTask> tasks, rt::TimeRef time,
    StoredLook look, std::pair<rt::Sender<ShardStatsCollectorTask>, rt::Receiver<ShardStatsCollectorTask>> ch)
    : queue_(std::move(ch.first)), runner_(util::BgRunner::create(ex, [&](util::QuitReceiver quit_rx) {
        // The lambda captures by reference and moves from the constructor's parameters, so it has
        // to run before the constructor returns, and only once.
        return patrol_loop(std::move(cfg), std::move(ch.second), std::move(tasks), std::move(time),
                           std::move(look), std::move(quit_rx));
      })) {}

// Success means the message was queued, not that the table already holds the shard.
Status ShardStatsPatrol::insert(uint64_t shard_id, FTSIndexRef index, RangeBound start_key,
                                writer::common::ShardStats stats) const {
  ShardStatsCollectorTask::Insert ins{shard_id, std::move(index), std::move(start_key), std::move(stats)};
  if (!queue_.send(ShardStatsCollectorTask{std::move(ins)}))
    return make_error("ShardStatsPatrol::insert err=channel closed");
  return {};
}

// The batch is applied in one step, so no other message or pass can see it half done.
Status ShardStatsPatrol::insert_all(std::vector<ShardStatsCollectorTask::Insert> shards) const {
  if (!queue_.send(ShardStatsCollectorTask{ShardStatsCollectorTask::InsertAll{std::move(shards)}}))
    return make_error("ShardStatsPatrol::insert err=channel closed");
  return {};
}

boost::asio::awaitable<std::optional<size_t>> ShardStatsPatrol::count_of(int64_t table_id,
                                                                         int64_t index_id) const {
  auto [tx, rx] = rt::oneshot<size_t>();
  ShardStatsCollectorTask::CountOf msg{table_id, index_id,
                                       std::make_shared<rt::OneshotSender<size_t>>(std::move(tx))};
  if (!queue_.send(ShardStatsCollectorTask{std::move(msg)})) co_return std::nullopt;
  // Also yields none if the loop ends with the question still queued, because the reply sender is
  // then destroyed unused. None therefore differs from 0, which is a real answer.
  std::optional<size_t> n = co_await rx.recv();
  co_return n;
}

Status ShardStatsPatrol::remove(uint64_t shard_id) const {
  if (!queue_.send(ShardStatsCollectorTask{ShardStatsCollectorTask::Remove{shard_id}}))
    return make_error("ShardStatsPatrol::remove err=channel closed");
  return {};
}

}  // namespace nusk::meta::writer::shard_patrol_runner
