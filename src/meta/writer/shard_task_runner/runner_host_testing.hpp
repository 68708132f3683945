#pragma once
// A small host for the runner tests, in place of the whole shard task
// manager: one runner (the global one, without local runners) on the test's
// executor and manual time, one index whose shards the test lays out, and
// every host call answered at once and recorded. The row updates and the
// split checks of one chosen shard, and the merges, can be held, each on a
// manual time of its own, until the test lets them go (a store call under
// way). Nothing is stored: the runner's records and the index's map are all
// there is.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/queue.hpp"
#include "platform/runtime/time.hpp"
#include "src/meta/writer/common/shard_stats.hpp"
#include "src/meta/writer/fts_index/fts_index_testing.hpp"
#include "src/meta/writer/shard_task_runner/host.hpp"
#include "src/meta/writer/shard_task_runner/shard_task_runner.hpp"

namespace nusk::meta::writer::shard_task_runner::testing {

using ::nusk::common::shard::HandleRange;
using ::nusk::common::shard::RangeBound;

// A fragment over the handles [min, max].
inline grpc::FragMeta frag(std::string path, std::string min, std::string max, uint64_t size = 100,
                           size_t segs = 1) {
  grpc::FragMeta f;
  f.frag_path = std::move(path);
  f.segs.resize(segs);
  f.property = grpc::FragProperty{size, 10, min, min, max};
  return f;
}

// The request of a delta append of `frags` to the shard `h` names.
inline grpc::AppendDeltaFragMetaRequest delta_request(const shard_task::ShardTaskHeader& h,
                                                      std::vector<grpc::FragMeta> frags,
                                                      std::string cdc = "cdc-7") {
  grpc::AppendDeltaFragMetaRequest req;
  req.table_id = h.table_id;
  req.index_id = h.index_id;
  req.shard_id = h.shard_id;
  req.frag_metas = std::move(frags);
  req.last_cdc_file = std::move(cdc);
  return req;
}

// Every worker in `registered` is live and takes what it is sent.
class LiveWorkers : public worker_node_mgr::WorkerNodeMgrApi {
 public:
  boost::asio::awaitable<Status> send_modify_shard(
      std::string, std::vector<worker_node_task::ModifyShardTaskAdd>,
      std::vector<worker_node_task::ModifyShardTaskRemove>) override {
    co_return Status{};
  }
  boost::asio::awaitable<std::optional<std::string>> select_worker_node_addr() override {
    if (registered.empty()) co_return std::nullopt;
    co_return registered.front();
  }
  boost::asio::awaitable<bool> is_worker_registered(std::string addr) override {
    co_return std::find(registered.begin(), registered.end(), addr) != registered.end();
  }
  boost::asio::awaitable<bool> holds_shard(std::string addr, uint64_t) override {
    co_return co_await is_worker_registered(std::move(addr));
  }
  boost::asio::awaitable<Status> send_create_worker_node(std::string) override { co_return Status{}; }
  boost::asio::awaitable<Status> send_add_compaction(const shard_info::ShardInfo&,
                                                     const worker_node_task::CompactionState&) override {
    co_return Status{};
  }
  std::vector<std::string> registered{"w1"};
};

class FakeRunnerHost : public RunnerHost, public std::enable_shared_from_this<FakeRunnerHost> {
 public:
  // A row update the runner asked for.
  struct Update {
    std::string label;
    uint64_t shard_id = 0;
    shard_info::ShardInfoUpdate update;
  };

  FakeRunnerHost(rt::Executor ex, std::shared_ptr<rt::ManualTime> time, config::MetaServiceConfig cfg = {})
      : ex_(std::move(ex)), time_(std::move(time)), cfg_(std::move(cfg)) {}

  // Adds a shard of `index` over `range`, with the next id from 1, on w1.
  boost::asio::awaitable<fts_index::ShardRef> add_shard(HandleRange range) {
    fts_index::ShardRef rec = writer::testing::make_shard(++last_id_, std::move(range));
    shard_info::ShardInfo& s = **rec->try_write();
    s.stats = common::ShardStats::create(0, time_);
    co_await index->add_shard(s.range.start, rec);
    co_return rec;
  }
  // Starts the runner; stop() sends it the stop, after which `exits` is 1.
  void start() {
    auto [tx, rx] = rt::unbounded_channel<ShardTask>();
    tx_ = std::move(tx);
    runner_.emplace(ex_, std::move(rx), LocalRunnerRouter(LocalRunnerRouter::Sender{}));
    runner_->start(std::make_shared<ShardTaskRunnerCtx>(runner_->router(), shared_from_this()));
  }
  void stop() { tx_.send(ShardTask(ShardTask::Hup{})); }

  // --- RunnerHost ------------------------------------------------------------
  const config::MetaServiceConfig& config() const override { return cfg_; }
  const rt::TimeRef& time() const override { return time_ref_; }
  std::optional<rt::MonoTime> deadline() const override {
    if (!call_timeout) return std::nullopt;
    return time_->mono_now() + *call_timeout;
  }
  const rt::Sender<ShardTask>& shard_task_sender() const override { return tx_; }
  worker_node_mgr::WorkerNodeMgrApi& worker_node_mgr() const override { return *workers; }

  boost::asio::awaitable<Result<std::pair<fts_index::FTSIndexRef, fts_index::ShardRef>>> get_index_and_shard(
      int64_t table_id, int64_t index_id, const RangeBound& start) const override {
    if (table_id != index->table_id() || index_id != index->index_id()) co_return make_error("no such index");
    std::optional<fts_index::ShardRef> shard = co_await index->get_shard(start);
    if (!shard) co_return make_error("no such shard");
    co_return std::pair(index, std::move(*shard));
  }
  boost::asio::awaitable<Result<fts_index::ShardRef>> get_shard(int64_t table_id, int64_t index_id,
                                                                const RangeBound& start) const override {
    auto both = co_await get_index_and_shard(table_id, index_id, start);
    if (!both) co_return std::unexpected(std::move(both).error());
    co_return std::move(both->second);
  }

  boost::asio::awaitable<Status> update_held_shard(std::string label, shard_info::ShardInfo& shard,
                                                   const shard_info::ShardInfoUpdate& update,
                                                   std::optional<rt::MonoTime> = std::nullopt) override {
    const uint64_t id = shard.shard_id;
    if (id == held_updates) co_await update_gate->sleep_for(std::chrono::seconds(1));
    updates.push_back({std::move(label), id, update});
    co_return Status{};
  }
  boost::asio::awaitable<Status> schedule_compaction_if_not_overlapped(
      shard_info::ShardInfo&, std::vector<::nusk::common::shard::SplittableFrag>,
      std::vector<shard_info::CompactionState>&) override {
    co_return Status{};
  }
  boost::asio::awaitable<Status> maybe_schedule_compact(shard_info::ShardInfo&,
                                                        std::vector<shard_info::CompactionState>&) override {
    co_return Status{};
  }
  boost::asio::awaitable<ShardSplitResult> maybe_split_shards(const shard_info::ShardInfo& parent,
                                                              bool) override {
    if (parent.shard_id == held_splits) co_await split_gate->sleep_for(std::chrono::seconds(1));
    co_return ShardSplitResult{ShardSplitResult::NoNeed{parent.get_total_estimated_bytes(), 0}};
  }
  // Joins the inputs into one record under the first one's start, with the
  // next id, in the map only.
  boost::asio::awaitable<Status> merge_shards(std::vector<shard_info::ShardInfo> olds,
                                              std::string writer) override {
    if (hold_merges) co_await merge_gate->sleep_for(std::chrono::seconds(1));
    std::vector<uint64_t> ids;
    std::vector<RangeBound> starts;
    for (const shard_info::ShardInfo& old : olds) {
      ids.push_back(old.shard_id);
      starts.push_back(old.range.start);
    }
    merges.push_back(std::move(ids));
    shard_info::ShardInfo merged = olds.front();
    merged.shard_id = ++last_id_;
    merged.range.end = olds.back().range.end;
    merged.writer = std::move(writer);
    std::vector<std::pair<RangeBound, fts_index::ShardRef>> add;
    add.emplace_back(merged.range.start, std::make_shared<fts_index::ShardRecord>(std::move(merged)));
    co_await index->replace_shards(std::move(starts), std::move(add));
    co_return Status{};
  }
  boost::asio::awaitable<Status> resche_shards(shard_info::ShardInfo&) override { co_return Status{}; }
  boost::asio::awaitable<size_t> resche_orphans() override { co_return size_t{0}; }
  void publish_append(const fts_index::FTSIndex&, shard_info::ShardInfoAppendUpdate append) override {
    appends.push_back(std::move(append));
  }
  void publish_update(const fts_index::FTSIndex&, const shard_info::ShardInfo&) override {}
  void on_runner_exit() override { ++exits; }

  fts_index::FTSIndexRef index = writer::testing::make_index(nullptr);
  std::shared_ptr<LiveWorkers> workers = std::make_shared<LiveWorkers>();
  // Each database call ends this long after it starts; none: no deadline.
  std::optional<rt::Duration> call_timeout;
  // The row updates of this shard wait on `update_gate`; 0: none does.
  uint64_t held_updates = 0;
  std::shared_ptr<rt::ManualTime> update_gate = std::make_shared<rt::ManualTime>();
  // The split checks of this shard wait on `split_gate`; 0: none does.
  uint64_t held_splits = 0;
  std::shared_ptr<rt::ManualTime> split_gate = std::make_shared<rt::ManualTime>();
  // Merges wait on `merge_gate`.
  bool hold_merges = false;
  std::shared_ptr<rt::ManualTime> merge_gate = std::make_shared<rt::ManualTime>();
  std::vector<Update> updates;                // in the order they ended
  std::vector<std::vector<uint64_t>> merges;  // the input ids of each merge
  std::vector<shard_info::ShardInfoAppendUpdate> appends;
  size_t exits = 0;

 private:
  rt::Executor ex_;
  std::shared_ptr<rt::ManualTime> time_;
  rt::TimeRef time_ref_ = time_;
  config::MetaServiceConfig cfg_;
  rt::Sender<ShardTask> tx_ = rt::unbounded_channel<ShardTask>().first;
  std::optional<ShardTaskRunner> runner_;
  uint64_t last_id_ = 0;
};

}  // namespace nusk::meta::writer::shard_task_runner::testing
