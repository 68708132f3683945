/*
 * Builds the manager with its task runners, patrol and event publisher, and answers lookups,
 * manual compactions and full syncs from the indexes in memory. A task enters through one sender
 * to the global runner, which holds the senders of the local runners. Indexes sit in a map behind
 * a read-write lock, while each shard record has a lock of its own; lookups hold the map lock just
 * long enough to take a shared reference. Changes for workers are gathered per address in a
 * collector and sent at the end. Stopping is asked for with a message and is complete when the
 * last runner reports its exit.
 */
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "components/nusk_grpc/json/log_forms.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/store/metastore.hpp"

namespace nusk::meta::writer::shard_task_mgr {

using shard_task_runner::LocalRunnerRouter;
using shard_task_runner::ShardTaskRunner;
using shard_task_runner::ShardTaskRunnerCtx;

// The table id is multiplied first and the index id is then mixed with shifted copies of that
// product, so the two ids play different roles: swapping them does not simply give the same sum.
// Key {0, 0} has a zero product and hashes to the added constant 0x7f4a7c159e3779b9. Arithmetic is
// unsigned, so negative ids and overflow wrap.
size_t IndexKeyHash::operator()(const IndexKey& k) const {
  uint64_t h = uint64_t(k.first) * 0x9e3779b97f4a7c15ull;
  h ^= uint64_t(k.second) + 0x7f4a7c159e3779b9ull + (h << 6) + (h >> 2);
  return size_t(h);
}

// --- ModifyCollector ---------------------------------------------------------

void ModifyCollector::set_add_shard(const shard_info::ShardInfo& shard, const FTSIndexRef& index,
                                    bool newly_placed) {
  // The address comes from the record itself, so the caller sets the writer before calling, as
  // resche_shards does on its copy. An empty writer would open an entry for the address "", which
  // is why callers test for it first.
  modifies_[shard.writer].first.push_back(worker_node_task::ModifyShardTaskAdd{
      shard.get_header(), shard.progress, shard.frag_upload_location, shard.stats, index, newly_placed});
}

// Removals go into the second list of the same entry as the additions, so a shard taken off and
// put back on one worker travels in a single call to it.
void ModifyCollector::set_remove_shard(const std::string& addr, uint64_t shard_id) {
  modifies_[addr].second.push_back(worker_node_task::ModifyShardTaskRemove{shard_id});
}

// Takes back additions only: removals gathered for the address stay. The entry remains even when
// its list becomes empty, so send_all still calls that worker.
void ModifyCollector::drop_add(const std::string& addr, uint64_t shard_id) {
  auto it = modifies_.find(addr);
  if (it == modifies_.end()) return;
  std::erase_if(it->second.first, [&](const auto& a) { return a.header.shard_id == shard_id; });
}

// Uses the collector up: the lists are moved out before the first send, so a second call would
// send nothing. Workers are told one after another, and the first failure ends the loop. Those
// already told keep their changes, and the lists of the rest are dropped with the local map.
awaitable<Status> ModifyCollector::send_all() && {
  auto modifies = std::move(modifies_);
  for (auto& [addr, lists] : modifies) {
    Status st = co_await workers_.send_modify_shard(addr, std::move(lists.first), std::move(lists.second));
    if (!st) co_return std::unexpected(std::move(st).error().context("addr=" + addr));
  }
  co_return Status{};
}

// --- construction and stop ---------------------------------------------------

ShardTaskManager::ShardTaskManager(std::shared_ptr<store::MetaStore> store,
                                   std::shared_ptr<WorkerNodeMgrApi> workers,
                                   config::MetaServiceConfig config, rt::Sender<ShardTask> tx,
                                   rt::TimeRef time)
    : config_(std::move(config)),
      store_(std::move(store)),
      indexes_(std::make_shared<rt::RwLock<IndexMap>>()),
      workers_(std::move(workers)),
      shard_task_sender_(std::move(tx)),
      time_(std::move(time)) {}

std::shared_ptr<ShardTaskManager> ShardTaskManager::create(
    const rt::Executor& ex, std::shared_ptr<store::MetaStore> store,
    std::shared_ptr<WorkerNodeMgrApi> workers, config::MetaServiceConfig config, rt::Sender<ShardTask> tx,
    rt::Receiver<ShardTask> rx, rt::TimeRef time,
    std::shared_ptr<service_discovery::election::Leadership> leadership) {
  // Read before config is moved into the manager; from there on the settings are reached through
  // mgr->config_.
  const size_t n = size_t(config.shard.shard_scheduler_runner_cnt);
  std::shared_ptr<ShardTaskManager> mgr(
      new ShardTaskManager(std::move(store), std::move(workers), std::move(config), tx, time));

  LocalRunnerRouter::Sender global;
  global.locals.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto [ltx, lrx] = rt::unbounded_channel<ShardTask>();
    // Runner i gets index i and its sender lands at position i of global.locals. Both lists must
    // be filled in this same order for the index to name the right channel.
    mgr->local_runners_.push_back(std::make_unique<ShardTaskRunner>(
        ex, std::move(lrx), LocalRunnerRouter(LocalRunnerRouter::Receiver{i})));
    global.locals.push_back(std::move(ltx));
  }
  mgr->global_runner_ =
      std::make_unique<ShardTaskRunner>(ex, std::move(rx), LocalRunnerRouter(std::move(global)));
  mgr->ex_ = ex;
  mgr->leadership_ = std::move(leadership);
  // The manager owns the patrol and the publisher that keep these callbacks. A shared pointer in
  // them would make it own itself and never be freed, so they hold a weak one and do nothing, or
  // return no event, once it is gone.
  std::weak_ptr<ShardTaskManager> weak = mgr;
  shard_patrol_runner::StoredLook look = [weak](const FTSIndexRef& index, const RangeBound& start) {
    if (std::shared_ptr<ShardTaskManager> m = weak.lock())
      m->look_whether_removed(index->table_id(), index->index_id(), start);
  };
  mgr->patrol_ = std::make_unique<shard_patrol_runner::ShardStatsPatrol>(ex, mgr->config_.shard, tx, time,
                                                                         std::move(look));

  mgr->event_publisher_.set_full_sync_source([weak]() -> awaitable<std::optional<shard_event::ShardEvent>> {
    std::shared_ptr<ShardTaskManager> m = weak.lock();
    if (!m) co_return std::nullopt;
    shard_event::ShardEvent ev = co_await m->build_full_sync();
    co_return ev;
  });

  // Counted before any runner starts, so one that ends at once cannot bring the count to zero
  // early. With n = 4 it is 5: four local runners and the global one.
  mgr->live_runners_.store(n + 1);
  bool ok = mgr->global_runner_->start(
      std::make_shared<ShardTaskRunnerCtx>(ShardTaskRunnerCtx{mgr->global_runner_->router(), mgr}));
  // start() stands left of &&, so every local runner is still started after an earlier one has
  // failed.
  for (auto& r : mgr->local_runners_)
    ok = r->start(std::make_shared<ShardTaskRunnerCtx>(ShardTaskRunnerCtx{r->router(), mgr})) && ok;
  if (!ok) {
    // The loops were just started and wait for their contexts.
    NUSK_ERROR(kTarget, "failed to hand a shard task runner its context");
    std::abort();
  }
  return mgr;
}

ShardTaskManager::~ShardTaskManager() = default;

// Only posts the message and returns; it does not wait. stopped_ turns true later, in
// on_runner_exit.
void ShardTaskManager::stop() {
  NUSK_INFO(kTarget, "shutdown shard scheduler");
  shard_task_sender_.send(ShardTask(ShardTask::Hup{}));
}

// Ends only when the last runner has ended, so that the owner's stop sequence
// never stops what running tasks still use.
void ShardTaskManager::on_runner_exit() {
  // fetch_sub returns the value before the subtraction, so the last runner is the one that sees 1:
  // with three runners the calls see 3, 2 and 1. The acquire-release order makes what the other
  // runners did before leaving visible to it before stopped_ is set.
  if (live_runners_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    stopped_.store(true, std::memory_order_release);
}

void ShardTaskManager::fmt_debug(debug_fmt::Formatter& f) const {
  debug_fmt::StructWriter(f, "ShardTaskManager").field("stopped", stopped()).finish();
}

// --- lookups -----------------------------------------------------------------

awaitable<Result<FTSIndexRef>> ShardTaskManager::get_index(int64_t table_id, int64_t index_id) const {
  // The lock ends with this call, but the returned reference keeps the index alive. It may have
  // left the map by the time the caller uses it.
  rt::ReadGuard<IndexMap> map = co_await indexes_->read();
  auto it = map->find({table_id, index_id});
  if (it == map->end())
    co_return make_error(fmt::format("The index is not bootstrapped table_id={} index_id={}, total index={}",
                                     table_id, index_id, map->size()));
  co_return it->second;
}

awaitable<Result<std::pair<FTSIndexRef, ShardRef>>> ShardTaskManager::get_index_and_shard(
    int64_t table_id, int64_t index_id, const RangeBound& start) const {
  // The two lookups are separate steps with no map lock between them, so the index can be retired
  // in between; the shard lookup then reports the shard as missing.
  Result<FTSIndexRef> index = co_await get_index(table_id, index_id);
  if (!index) co_return std::unexpected(std::move(index).error());
  std::optional<ShardRef> shard = co_await (*index)->get_shard(start);
  if (!shard)
    co_return make_error(fmt::format("The shard is not bootstrapped table_id={} index_id={}, start_key={}",
                                     table_id, index_id, start.log_form()));
  co_return std::pair<FTSIndexRef, ShardRef>(std::move(*index), std::move(*shard));
}

awaitable<Result<ShardRef>> ShardTaskManager::get_shard(int64_t table_id, int64_t index_id,
                                                        const RangeBound& start) const {
  Result<std::pair<FTSIndexRef, ShardRef>> both = co_await get_index_and_shard(table_id, index_id, start);
  if (!both) co_return std::unexpected(std::move(both).error());
  co_return std::move(both->second);
}

awaitable<void> ShardTaskManager::insert_index(FTSIndexRef index) {
  rt::WriteGuard<IndexMap> map = co_await indexes_->write();
  // The key is built before index is moved from. An entry already under that key is replaced.
  IndexKey key{index->table_id(), index->index_id()};
  (*map)[key] = std::move(index);
}

// --- entry operations --------------------------------------------------------

awaitable<Result<grpc::DebugGetShardManifestResponse>> ShardTaskManager::debug_get_shard_manifest(
    grpc::DebugGetShardManifestRequest req) const {
  // A missing index or shard is a normal response with its status, while a request without a key
  // range is an error. The index is looked up first, so an unknown index answers IndexNotFound
  // even when the range is missing too.
  grpc::DebugGetShardManifestResponse resp;
  Result<FTSIndexRef> index = co_await get_index(req.table_id, req.index_id);
  if (!index) {
    resp.status = int32_t(grpc::ErrorCode::IndexNotFound);
    co_return resp;
  }
  // The request's key range is required to name a shard.
  if (!req.key_range) co_return make_error("debug_get_shard_manifest: the request has no key_range");
  RangeBound start = RangeBound::from_start_bytes(req.key_range->start_key);
  std::optional<ShardRef> shard = co_await (*index)->get_shard(start);
  if (!shard) {
    resp.status = int32_t(grpc::ErrorCode::ShardNotFound);
    co_return resp;
  }
  // Fragments, shard id and seq are copied under one read lock, so they describe the same state of
  // the record.
  rt::ReadGuard<shard_info::ShardInfo> rec = co_await (*shard)->read();
  resp.frag_metas.reserve(rec->manifest.fragments.size());
  for (const auto& e : rec->manifest.fragments) resp.frag_metas.push_back(e.f);
  resp.shard_id = rec->shard_id;
  resp.seq = rec->seq;
  rec.unlock();
  resp.status = int32_t(grpc::ErrorCode::Success);
  co_return resp;
}

namespace {

// Prints keys as numbers for logs and errors: "ab" gives [97, 98] and an empty key gives []. The
// cast to unsigned char keeps byte 0xff at 255 where a signed char would turn into 4294967295.
std::string byte_list(const std::string& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(unsigned(static_cast<unsigned char>(bytes[i])));
  }
  out += "]";
  return out;
}

}  // namespace

// Sends one task per overlapping shard first and only then waits for the answers, so no shard
// waits for another's compaction to be requested. When no shard overlaps, nothing is sent and the
// answer is Success with an empty text.
awaitable<Result<std::pair<grpc::ErrorCode, std::string>>>
ShardTaskManager::manual_schedule_compaction_by_shard(int64_t table_id, int64_t index_id,
                                                      std::string start_key, std::string end_key,
                                                      uint64_t level) const {
  Result<FTSIndexRef> index = co_await get_index(table_id, index_id);
  if (!index) co_return std::unexpected(std::move(index).error());
  std::vector<grpc::KeyRange> ranges{grpc::KeyRange{start_key, end_key}};
  std::vector<ShardRef> shards = co_await (*index)->find_overlapping_shards(ranges);
  const std::string sk = byte_list(start_key);
  const std::string ek = byte_list(end_key);

  std::vector<std::pair<uint64_t, rt::OneshotReceiver<Result<grpc::ErrorCode>>>> waiting;
  waiting.reserve(shards.size());
  for (const ShardRef& s : shards) {
    rt::ReadGuard<shard_info::ShardInfo> rec = co_await s->read();
    shard_task::ShardTaskHeader header{rec->table_id, rec->index_id, rec->range.start, rec->shard_id};
    auto [ctx, rx] = shard_task::ManualCompactionCtx::with_reply(time_);
    uint64_t shard_id = rec->shard_id;
    bool sent =
        shard_task_sender_.send(ShardTask(shard_task::ManualCompactionTask{std::move(ctx), header, level}));
    rec.unlock();
    // Returning here does not call back the tasks already sent to earlier shards; only their
    // answers are no longer awaited.
    if (!sent)
      co_return make_error(
          fmt::format("manual_compaction: failed to send shard task, shard_id={}, table_id={}, index_id={}, "
                      "start_key={}, "
                      "end_key={}, level={}, e=SendError {{ .. }}",
                      shard_id, table_id, index_id, sk, ek, level));
    waiting.emplace_back(shard_id, std::move(rx));
  }
  NUSK_INFO(
      kTarget,
      "manual_compaction: scheduled {} shards, table_id={}, index_id={}, start_key={}, end_key={}, level={}",
      waiting.size(), table_id, index_id, sk, ek, level);

  // Every shard that did not answer Success is a failure, listed with what
  // it answered; the result's status is the one failure status they share
  // (shard gone, limit reached, store or worker failure), else TryAgain.
  std::vector<std::pair<uint64_t, std::string>> errors;
  std::optional<grpc::ErrorCode> status;
  auto fail = [&](uint64_t shard_id, grpc::ErrorCode code, std::string text) {
    errors.emplace_back(shard_id, std::move(text));
    // Once two codes differ the status stays TryAgain: codes A, A, B give A, A, TryAgain, and a
    // further A differs from TryAgain and leaves it there.
    status = !status || *status == code ? code : grpc::ErrorCode::TryAgain;
  };
  for (auto& [shard_id, rx] : waiting) {
    std::optional<Result<grpc::ErrorCode>> answer = co_await rx.recv();
    // A reply channel closed without an answer ends the whole call, and the failures gathered so
    // far are not reported.
    if (!answer) co_return make_error("manual_compaction: the reply channel was closed without an answer");
    if (!*answer) {
      fail(shard_id, grpc::ErrorCode::UnknownError, answer->error().chain());
    } else if (**answer != grpc::ErrorCode::Success) {
      fail(shard_id, **answer, fmt::format("status {}", int32_t(**answer)));
    }
  }
  if (!status) co_return std::pair<grpc::ErrorCode, std::string>(grpc::ErrorCode::Success, std::string());
  co_return std::pair<grpc::ErrorCode, std::string>(
      *status, fmt::format("table_id={}, index_id={}, start_key={}, end_key={}, level={}, errors={:?}",
                           table_id, index_id, sk, ek, level, debug_fmt::dbg(errors)));
}

// The index references are copied out before any record is awaited. reload holds the write locks
// of records while it waits for the map's write lock, so keeping the map lock while waiting for a
// record could block both for good. The price is that records are read one by one, and the result
// need not show all shards at one instant.
awaitable<shard_event::ShardEvent> ShardTaskManager::build_full_sync() const {
  std::vector<FTSIndexRef> list;
  {
    rt::ReadGuard<IndexMap> map = co_await indexes_->read();
    list.reserve(map->size());
    for (const auto& [key, index] : *map) list.push_back(index);
  }
  std::vector<shard_event::ShardEventIndexInfo> indexes;
  std::vector<shard_event::SyncedShard> copies;
  for (const FTSIndexRef& index : list) {
    indexes.push_back(index->event_index_info());
    std::vector<ShardRef> shards = co_await index->all_shards();
    for (const ShardRef& s : shards) {
      rt::ReadGuard<shard_info::ShardInfo> rec = co_await s->read();
      copies.emplace_back(*rec);
    }
  }
  co_return shard_event::ShardEvent(shard_event::ShardEvent::FullSync(std::move(indexes), std::move(copies)));
}

// The gauge follows shard_count_ only when this is called; changing the counter alone does not
// move it.
void ShardTaskManager::publish_shard_count() const {
  metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(shard_count_.load()));
}

}  // namespace nusk::meta::writer::shard_task_mgr
