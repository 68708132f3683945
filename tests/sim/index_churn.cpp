#include "tests/sim/index_churn.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>

#include "components/nusk_service_discovery/election/fake_leadership_testing.hpp"
#include "platform/base/co_try.hpp"
#include "platform/log/log.hpp"
#include "src/meta/service/testing.hpp"

namespace nusk::sim {

namespace asio = boost::asio;
using meta::service::MetaServiceGrpcImpl;
using meta::shard_info::ShardInfo;
using meta::shard_info::ShardInfoUpdate;
using service_discovery::election::FakeLeadership;
using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

uint64_t churn_env(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return def;
  char* end = nullptr;
  unsigned long long x = std::strtoull(v, &end, 10);
  return (end != nullptr && *end == 0) ? x : def;
}

// One instance's view of the shared store: its own leadership gates the
// shard-adding writes (as the database store asks its instance's lease), and
// the index and shard lifecycle operations answer after a delay now and then,
// as a loaded database does, so that calls outlive their deadlines.
class InstanceStore final : public meta::store::MetaStore {
 public:
  using Delay = std::function<rt::Duration()>;
  using Chance = std::function<bool()>;
  InstanceStore(std::shared_ptr<meta::store::MemMetaStore> base,
                std::shared_ptr<service_discovery::election::Leadership> leadership, rt::TimeRef time,
                Delay delay, Chance lose_answer)
      : base_(std::move(base)),
        leadership_(std::move(leadership)),
        time_(std::move(time)),
        delay_(delay),
        lose_answer_(std::move(lose_answer)) {}

  // The instance is killed: nothing it sends from now on reaches the store
  // (what the store had already taken stands).
  void kill() { dead_ = true; }

  awaitable<Result<std::vector<meta::store::RestoredIndex>>> restore_indexes() override {
    if (dead_) co_return gone();
    Result<std::vector<meta::store::RestoredIndex>> r = co_await base_->restore_indexes();
    co_return r;
  }
  awaitable<Status> init_index(const grpc::TableInfo& table_info, const grpc::IndexInfo& index_info,
                               std::string bucket, std::string prefix) override {
    co_await slow();
    if (dead_) co_return gone();
    Status st = co_await base_->init_index(table_info, index_info, std::move(bucket), std::move(prefix));
    co_return st;
  }
  awaitable<Result<std::optional<meta::store::RestoredIndex>>> read_index(int64_t table_id,
                                                                          int64_t index_id) override {
    co_await slow();
    if (dead_) co_return gone();
    Result<std::optional<meta::store::RestoredIndex>> r = co_await base_->read_index(table_id, index_id);
    co_return r;
  }
  awaitable<Result<uint64_t>> drop_index(int64_t table_id, int64_t index_id) override {
    co_await slow();
    if (dead_) co_return gone();
    Result<uint64_t> r = co_await base_->drop_index(table_id, index_id);
    co_return r;
  }
  awaitable<Result<std::vector<ShardInfo>>> restore_shards() override {
    if (dead_) co_return gone();
    Result<std::vector<ShardInfo>> r = co_await base_->restore_shards();
    co_return r;
  }
  awaitable<Result<uint64_t>> init_shard(const ShardInfo& shard) override {
    NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
    (void)term;
    if (dead_) co_return gone();
    Result<uint64_t> r = co_await base_->init_shard(shard);
    co_return r;
  }
  awaitable<Result<uint64_t>> init_first_shard(const ShardInfo& shard) override {
    NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
    (void)term;
    co_await slow();
    if (dead_) co_return gone();
    // Taken by the call below, which runs to its answer without a wait.
    if (lose_answer_())
      base_->commit_then_fail_next(meta::store::StoreOp::init_first_shard,
                                   Error("COMMIT outcome unknown: Lost connection to server during query",
                                         mysql::Errc::commit_outcome_unknown));
    Result<uint64_t> r = co_await base_->init_first_shard(shard);
    co_return r;
  }
  awaitable<Result<uint64_t>> remove_shard(const ShardInfo& shard) override {
    co_await slow();
    if (dead_) co_return gone();
    Result<uint64_t> r = co_await base_->remove_shard(shard);
    co_return r;
  }
  awaitable<Result<std::vector<ShardInfo>>> split_shards(const ShardInfo& parent,
                                                         std::vector<ShardInfo> children,
                                                         size_t batch_size) override {
    NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
    (void)term;
    if (dead_) co_return gone();
    Result<std::vector<ShardInfo>> r = co_await base_->split_shards(parent, std::move(children), batch_size);
    co_return r;
  }
  awaitable<Result<ShardInfo>> merge_shards(std::vector<const ShardInfo*> olds, ShardInfo merged) override {
    NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
    (void)term;
    if (dead_) co_return gone();
    Result<ShardInfo> r = co_await base_->merge_shards(std::move(olds), std::move(merged));
    co_return r;
  }
  mysql::Deadline deadline() const override { return base_->deadline(); }
  awaitable<Status> update_shard(std::string label, const ShardInfo& current, ShardInfoUpdate update,
                                 mysql::Deadline deadline = std::nullopt) override {
    if (dead_) co_return gone();
    Status st = co_await base_->update_shard(std::move(label), current, std::move(update), deadline);
    co_return st;
  }
  awaitable<Result<std::optional<ShardInfo>>> read_shard(int64_t table_id, int64_t index_id,
                                                         std::string start_key,
                                                         mysql::Deadline deadline = std::nullopt) override {
    co_await slow();
    if (dead_) co_return gone();
    Result<std::optional<ShardInfo>> r =
        co_await base_->read_shard(table_id, index_id, std::move(start_key), deadline);
    co_return r;
  }
  awaitable<Result<std::vector<ShardInfo>>> read_index_shards(
      int64_t table_id, int64_t index_id, mysql::Deadline deadline = std::nullopt) override {
    co_await slow();
    if (dead_) co_return gone();
    Result<std::vector<ShardInfo>> r = co_await base_->read_index_shards(table_id, index_id, deadline);
    co_return r;
  }
  awaitable<Result<uint64_t>> create_or_get_import_job(const import::JobMeta& job_meta) override {
    return base_->create_or_get_import_job(job_meta);
  }
  awaitable<Status> finish_import_job_upload(const std::string& zemra_task_id) override {
    return base_->finish_import_job_upload(zemra_task_id);
  }
  awaitable<Status> finish_import_job(const std::vector<uint64_t>& job_ids) override {
    return base_->finish_import_job(job_ids);
  }
  awaitable<Result<std::vector<meta::store::ImportJobStat>>> get_jobs_should_finish() override {
    return base_->get_jobs_should_finish();
  }
  awaitable<Status> add_import_task(const std::string& zemra_task_id, import::TaskParams params) override {
    return base_->add_import_task(zemra_task_id, std::move(params));
  }
  awaitable<Result<std::optional<import::Task>>> next_import_task(std::string dispatcher,
                                                                  std::string handover) override {
    return base_->next_import_task(std::move(dispatcher), std::move(handover));
  }
  awaitable<Status> set_import_task_worker(uint64_t task_id, std::string dispatcher, std::string worker,
                                           std::string handover) override {
    return base_->set_import_task_worker(task_id, std::move(dispatcher), std::move(worker),
                                         std::move(handover));
  }
  awaitable<Result<bool>> set_import_task_accepted(uint64_t task_id, std::string dispatcher,
                                                   std::string worker, std::string handover) override {
    return base_->set_import_task_accepted(task_id, std::move(dispatcher), std::move(worker),
                                           std::move(handover));
  }
  awaitable<Result<std::vector<meta::store::RunningImportTask>>> running_import_tasks(
      std::string dispatcher) override {
    return base_->running_import_tasks(std::move(dispatcher));
  }
  awaitable<Result<std::vector<meta::store::RunningImportTask>>> every_running_import_task() override {
    return base_->every_running_import_task();
  }
  awaitable<Status> import_task_build_success(uint64_t task_id) override {
    return base_->import_task_build_success(task_id);
  }
  awaitable<Status> import_task_build_fail(uint64_t task_id, std::string error_message) override {
    return base_->import_task_build_fail(task_id, std::move(error_message));
  }
  awaitable<Status> return_import_task(uint64_t task_id, std::string handover) override {
    return base_->return_import_task(task_id, std::move(handover));
  }
  awaitable<Status> fail_import_job(const std::vector<uint64_t>& job_ids,
                                    std::string error_message) override {
    return base_->fail_import_job(job_ids, std::move(error_message));
  }
  awaitable<Status> fail_import_job_upload(const std::string& zemra_task_id,
                                           std::string error_message) override {
    return base_->fail_import_job_upload(zemra_task_id, std::move(error_message));
  }

 private:
  static std::unexpected<Error> gone() {
    return make_error("Lost connection to server during query: the instance is gone");
  }
  awaitable<void> slow() {
    rt::Duration d = delay_();
    if (d > rt::Duration::zero()) co_await time_->sleep_for(d);
  }

  std::shared_ptr<meta::store::MemMetaStore> base_;
  std::shared_ptr<service_discovery::election::Leadership> leadership_;
  rt::TimeRef time_;
  Delay delay_;
  Chance lose_answer_;
  bool dead_ = false;
};

// Keys of a table: its start key, "_r" and ten digits (see cluster_sim.cpp).
constexpr uint64_t kKeySpace = 10'000'000'000ULL;
constexpr size_t kKeyLen = 9 + 2 + 10;

std::string key_in(const std::string& table_start, uint64_t pos) {
  return table_start + fmt::format("_r{:010}", pos);
}

uint64_t pos_in(const std::string& key, bool is_start) {
  if (key.size() != kKeyLen) return is_start ? 0 : kKeySpace;
  uint64_t v = 0;
  for (size_t i = 11; i < kKeyLen; ++i) v = v * 10 + uint64_t(key[i] - '0');
  return v;
}

constexpr auto kDeadline = 2s;  // the database side's deadline per call
constexpr auto kPoll = 100ms;   // how often it looks for an answer
constexpr uint32_t kHeartbeatSecs = 5;
constexpr uint64_t kLeaseSecs = 10;  // etcd's lease of the leader term
// After a term is won: when the winner's map is first compared with the
// store, and for how long the comparison is tried again.
constexpr auto kFailoverSettle = 5s;
constexpr int kFailoverTries = 40;  // every 500 ms
constexpr uint32_t kAppendsPerSec = 6;

config::MetaServiceConfig churn_config() {
  config::MetaServiceConfig c = meta::service::testing::test_config();
  c.shard.max_size = config::ReadableSize{16 * 1024};  // appends split the shards
  c.shard.shard_scheduler_runner_cnt = 2;
  c.shard.auto_compaction = false;  // manifests hold the appended fragments as they were
  c.shard.patrol_interval = config::ReadableDuration::from_secs(60);
  c.worker_node.worker_node_down_timeout = config::ReadableDuration::from_secs(6 * kHeartbeatSecs);
  c.worker_node.health_check_interval = config::ReadableDuration::from_secs(5);
  return c;
}

enum class Op { Create, Drop };

// One process of the service in a slot; a kill ends it, a restart puts a
// fresh one there.
struct Instance {
  uint64_t gen = 0;  // which process of the slot
  bool up = false;   // started and not killed: it answers calls
  std::shared_ptr<FakeLeadership> leadership = std::make_shared<FakeLeadership>();
  std::shared_ptr<service_discovery::election::LeaderReady> ready =
      std::make_shared<service_discovery::election::LeaderReady>(leadership);
  std::shared_ptr<InstanceStore> store;
  std::shared_ptr<nusk::testing::FakeWorkerClientFactory> workers;
  std::shared_ptr<nusk::testing::FakeReaderClientFactory> readers;
  meta::ServiceDeps deps;
  meta::service::MetaServiceCoreRef core;
  std::shared_ptr<MetaServiceGrpcImpl> impl;
};

struct Held {
  grpc::ShardManifestHeader header;
  uint32_t table = 0;  // slot
};

struct ChurnWorker {
  std::string addr;
  bool both = true;  // beats to both instances, else to the leader it knows
  std::map<uint64_t, Held> held;
};

struct Table {
  int64_t table_id = 0;
  std::string start;
  size_t in_flight = 0;          // calls of the database side not yet answered
  uint64_t drops = 0;            // drop intents begun, for the appends' check
  bool dropping = false;         // a drop intent is under way
  std::optional<Op> last;        // the last intent whose outcome is determined
  bool acked_by_leader = false;  // the last call was acknowledged by a ready leader
  size_t intents = 0;            // until_acked loops under way
  uint64_t drop_acked_ms = 0;    // when a DropIndex of it was last acknowledged
  bool done = false;
  std::vector<std::string> history;  // what the database side saw, for a failure's report
};

struct Acked {
  uint32_t table;
  std::string path;
  uint64_t drops;  // Table::drops when it was sent
  uint64_t shard_id;
  uint64_t sent_ms, acked_ms;  // simulated
};

}  // namespace

ChurnParams ChurnParams::from_env() {
  ChurnParams p;
  p.seed = churn_env("NUSK_SIM_SEED", p.seed);
  p.tables = uint32_t(std::max<uint64_t>(1, churn_env("NUSK_SIM_CHURN_TABLES", p.tables)));
  p.workers = uint32_t(std::max<uint64_t>(1, churn_env("NUSK_SIM_CHURN_WORKERS", p.workers)));
  p.minutes = uint32_t(std::max<uint64_t>(1, churn_env("NUSK_SIM_CHURN_MINUTES", p.minutes)));
  return p;
}

std::string ChurnParams::describe() const {
  return fmt::format(
      "seed={} tables={} workers={} minutes={} lost_answers={} kills={} stalls={} beat_to_both={} steady={} "
      "(NUSK_SIM_SEED={} replays it)",
      seed, tables, workers, minutes, lost_answers, kills, stalls, beat_to_both, steady, seed);
}

std::string ChurnCounts::describe() const {
  return fmt::format(
      "intents: creates={} drops={} both_at_once={}; calls={} (to the follower {}) deadlines_passed={} "
      "refused={} acked={} (by the follower {}); appends acked={} refused={}; checks={} overlap_checks={} "
      "max_shards_of_an_index={} lost_answers={} map_checks={}; kills={} stalls={} terms_won={} restarts={} "
      "dropped_by_kill={} beating_to_one={} to_remove_seen={} moved_away={} failover_checks={} "
      "indexes_matched={} unnoticed_removals={}",
      creates, drops, both_at_once, calls, to_follower, deadlines_passed, refused, acked, acked_by_follower,
      appends_acked, appends_refused, checks, overlap_checks, max_shards, lost_answers, map_checks, kills,
      stalls, terms_won, restarts, dropped_by_kill, beating_to_one, to_remove_seen, moved_away,
      failover_checks, indexes_matched, unnoticed_removals);
}

struct IndexChurnSim::Impl {
  Impl(ChurnParams p, ChurnCounts& c) : params(p), counts(c), rng(p.seed) {}

  ChurnParams params;
  ChurnCounts& counts;
  std::mt19937_64 rng;
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop{time};
  std::shared_ptr<FakeLeadership> store_leadership = std::make_shared<FakeLeadership>();
  std::shared_ptr<meta::store::MemMetaStore> store =
      std::make_shared<meta::store::MemMetaStore>(store_leadership, time);
  std::shared_ptr<const config::MetaServiceConfig> config =
      std::make_shared<const config::MetaServiceConfig>(churn_config());
  // The two slots; 0 leads at first. Killed processes are kept until the
  // end, as the tasks they leave may still run.
  std::unique_ptr<Instance> instances[2];
  std::vector<std::unique_ptr<Instance>> killed;
  // etcd: the slot whose lease holds the term (-1: none), and the slot the
  // workers take for the leader (the last to win a term).
  int holder = 0, believed = 0;
  int64_t next_term = 100;
  uint64_t next_gen = 0;
  // What happens at a simulated second: the failovers' steps.
  std::multimap<uint64_t, std::function<void()>> plan;
  std::vector<ChurnWorker> workers;
  std::vector<Table> tables;
  std::vector<Acked> acked;
  std::vector<std::string> failures;
  uint64_t now_sec = 0, end_sec = 0, next_path = 0;
  size_t running = 0;
  bool stopping = false;  // the database side sends nothing more

  uint64_t now_ms() const {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(time->mono_now().time_since_epoch()).count());
  }
  void note(uint32_t x, std::string what) {
    std::vector<std::string>& h = tables[x].history;
    h.push_back(fmt::format("{} ms: {}", now_ms(), std::move(what)));
    if (h.size() > 40) h.erase(h.begin());
  }

  uint64_t rand(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  void fail(std::string what) {
    if (failures.size() < 30)
      failures.push_back(fmt::format("{} at simulated second {}; {}", what, now_sec, params.describe()));
  }
  // A failure about table `x`, with what the database side saw of it.
  void fail_on(uint32_t x, std::string what) {
    fail(fmt::format("{}; its calls: {}", what, fmt::join(tables[x].history, "; ")));
  }

  template <class Aw>
  void spawn(Aw aw) {
    ++running;
    asio::co_spawn(loop.io(), std::move(aw), [this](std::exception_ptr e) {
      --running;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        fail(fmt::format("a simulated call threw: {}", ex.what()));
      }
    });
  }

  // Most lifecycle writes answer at once; some take a while, a few longer
  // than the database side waits.
  rt::Duration store_delay() {
    uint64_t r = rand(100);
    if (r < 70) return rt::Duration::zero();
    if (r < 92) return std::chrono::milliseconds(100 + rand(900));
    return std::chrono::milliseconds(1000 + rand(3000));
  }

  std::unique_ptr<Instance> make_instance() {
    auto in = std::make_unique<Instance>();
    in->gen = ++next_gen;
    in->leadership->term.reset();
    auto lose = [this] {
      if (params.lost_answers <= 0 || !chance(params.lost_answers)) return false;
      ++counts.lost_answers;
      return true;
    };
    in->store = std::make_shared<InstanceStore>(
        store, in->ready, time, [this] { return store_delay(); }, lose);
    // Each instance calls the workers through clients of its own.
    in->workers = std::make_shared<nusk::testing::FakeWorkerClientFactory>(time);
    in->readers = std::make_shared<nusk::testing::FakeReaderClientFactory>(time);
    in->deps.executor = loop.executor();
    in->deps.time = time;
    in->deps.config = config;
    in->deps.leadership = in->ready;
    in->deps.store = in->store;
    in->deps.workers = in->workers;
    in->deps.readers = in->readers;
    in->core = meta::service::build_core(in->deps, meta::service::CoreOptions{});
    in->impl = std::make_shared<MetaServiceGrpcImpl>(*config, in->core);
    return in;
  }

  // The instance in `slot` if it answers calls.
  Instance* up(int slot) {
    Instance* in = slot < 0 ? nullptr : instances[slot].get();
    return in && in->up ? in : nullptr;
  }
  // The process of `slot` is still the one numbered `gen`, and up.
  bool same(int slot, uint64_t gen) {
    Instance* in = up(slot);
    return in && in->gen == gen;
  }

  void build() {
    for (int i = 0; i < 2; ++i) {
      instances[i] = make_instance();
      if (i == 0) instances[i]->leadership->term = next_term++;
      Status st = loop.run(instances[i]->core->start());
      if (!st) fail(fmt::format("instance {} did not start: {}", i, st.error().message()));
      instances[i]->up = true;
    }
    for (uint32_t i = 0; i < params.workers; ++i) {
      ChurnWorker w;
      w.addr = fmt::format("http://10.37.0.{}:3000", i + 1);
      w.both = chance(params.beat_to_both);
      counts.beating_to_one += !w.both;
      workers.push_back(std::move(w));
    }
    for (uint32_t x = 0; x < params.tables; ++x) {
      Table t;
      t.table_id = 2000 + x;
      t.start = meta::service::testing::table_start(t.table_id);
      tables.push_back(std::move(t));
    }
  }

  // --- the failovers ---------------------------------------------------------

  void at(uint64_t sec, std::function<void()> what) { plan.emplace(sec, std::move(what)); }

  // The kills and stalls, one at a time, 75 s or more apart: each ends (its
  // term won and checked, its fresh standby up) before the next.
  void plan_failovers() {
    std::vector<bool> kinds;  // true: a kill
    for (uint32_t i = 0; i < params.kills; ++i) kinds.push_back(true);
    for (uint32_t i = 0; i < params.stalls; ++i) kinds.push_back(false);
    std::shuffle(kinds.begin(), kinds.end(), rng);
    if (kinds.empty()) return;
    const uint64_t gap = std::max<uint64_t>(75, (end_sec - 30) / kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
      const uint64_t sec = 30 + i * gap + rand(gap / 4);
      if (kinds[i])
        at(sec, [this] { kill_leader(); });
      else
        at(sec, [this] { stall_etcd(); });
    }
  }

  // The leader's process ends at once. What it sent the workers before has
  // reached them; its lease runs out, then the standby wins the term, and a
  // fresh instance starts in the slot later.
  void kill_leader() {
    const int s = holder;
    Instance* in = up(s);
    if (!in) return;
    ++counts.kills;
    take_calls();
    in->up = false;
    in->store->kill();
    in->leadership->term.reset();
    holder = -1;
    // Its tasks go on in memory until stopped, but reach nothing: the store
    // and the workers no longer take what it sends.
    std::unique_ptr<Instance> dead = std::move(instances[s]);
    instances[s] = std::make_unique<Instance>();
    spawn(bury(dead.get()));
    killed.push_back(std::move(dead));
    const int other = 1 - s;
    at(now_sec + kLeaseSecs, [this, other] { win(other); });
    at(now_sec + kLeaseSecs + 10 + rand(20), [this, s] { spawn(restart(s)); });
  }

  asio::awaitable<void> bury(Instance* in) {
    co_await in->core->stop();
    in->impl.reset();
    in->core.reset();
  }

  asio::awaitable<void> restart(int s) {
    instances[s] = make_instance();
    Instance* in = instances[s].get();
    Status st = co_await in->core->start();
    if (!st) {
      fail(fmt::format("the fresh instance in slot {} did not start: {}", s, st.error().message()));
      co_return;
    }
    in->up = true;
    ++counts.restarts;
  }

  // etcd answers nothing for longer than the lease: the leader sees its term
  // lost before the lease's end, nobody wins one meanwhile; then either
  // instance wins a new term.
  void stall_etcd() {
    const int s = holder;
    Instance* in = up(s);
    if (!in) return;
    ++counts.stalls;
    holder = -1;
    const uint64_t gen = in->gen;
    at(now_sec + kLeaseSecs - 1 - rand(3), [this, s, gen] {
      if (same(s, gen)) instances[s]->leadership->term.reset();
    });
    at(now_sec + kLeaseSecs + 5 + rand(15), [this] {
      int pick = int(rand(2));
      if (!up(pick)) pick = 1 - pick;
      win(pick);
    });
  }

  void win(int s) {
    Instance* in = up(s);
    if (!in) {
      fail(fmt::format("no instance was up in slot {} to win the term", s));
      return;
    }
    const int64_t term = next_term++;
    in->leadership->term = term;
    holder = believed = s;
    ++counts.terms_won;
    spawn(after_failover(s, in->gen, term));
  }

  // Whether table `x` has calls of the database side under way.
  bool busy(uint32_t x) const { return tables[x].in_flight > 0 || tables[x].intents > 0; }

  // Within a bound after a term is won: the winner reads the store again and
  // then maps every index whose calls have ended as the store holds it.
  asio::awaitable<void> after_failover(int s, uint64_t gen, int64_t term) {
    const uint64_t won_ms = now_ms();
    co_await time->sleep_for(kFailoverSettle);
    std::vector<std::string> why(tables.size());
    std::vector<bool> matched(tables.size()), compared(tables.size());
    bool ready = false;
    for (int tries = 0; tries < kFailoverTries; ++tries) {
      if (tries > 0) co_await time->sleep_for(500ms);
      // The next failover came first: the check is its own.
      if (stopping || !same(s, gen) || holder != s) co_return;
      ready = instances[s]->ready->ready_term() == term;
      if (!ready) continue;
      take_calls();
      bool all = true;
      for (uint32_t x = 0; x < tables.size(); ++x) {
        if (matched[x]) continue;
        if (busy(x)) {
          all = false;
          continue;
        }
        compared[x] = true;
        why[x] = co_await compare(s, x, won_ms);
        if (!same(s, gen)) co_return;
        if (why[x].empty()) {
          matched[x] = true;
          ++counts.indexes_matched;
        } else {
          all = false;
        }
      }
      if (all) break;
    }
    ++counts.failover_checks;
    if (!ready) {
      fail(fmt::format(
          "leader term {} won by slot {} was not ready {} s later", term, s,
          std::chrono::duration_cast<std::chrono::seconds>(kFailoverSettle).count() + kFailoverTries / 2));
      co_return;
    }
    for (uint32_t x = 0; x < tables.size(); ++x)
      if (compared[x] && !matched[x])
        fail_on(x, fmt::format("after leader term {} was won by slot {}: {}", term, s, why[x]));
  }

  void stop() {
    stopping = true;
    for (auto& in : instances) {
      if (!in || !in->core) continue;
      loop.run(in->core->stop());
      in->impl.reset();
      in->core.reset();
      loop.settle();
    }
    for (int i = 0; i < 10000 && time->waiters() > 0; ++i) {
      time->advance_to_next();
      loop.settle();
    }
  }

  // --- the workers -----------------------------------------------------------

  void hold(ChurnWorker& w, const grpc::AddShardRequest& a) {
    if (!a.shard || !a.index_info) return;
    for (uint32_t x = 0; x < tables.size(); ++x)
      if (tables[x].table_id == a.index_info->table_id) w.held[a.shard->shard_id] = Held{*a.shard, x};
  }

  // No answer tells a worker to drop a shard that the store holds on it
  // under a stored index row (the store moves a shard to another worker
  // before the first is told).
  asio::awaitable<void> check_drops(size_t wi, int inst, const std::vector<uint64_t>& ids) {
    if (ids.empty()) co_return;
    counts.to_remove_seen += ids.size();
    Result<std::vector<ShardInfo>> rows = co_await store->restore_shards();
    if (!rows) co_return fail("the rows could not be read: " + rows.error().message());
    std::unordered_map<uint64_t, const ShardInfo*> by_id;
    for (const ShardInfo& r : *rows) by_id[r.shard_id] = &r;
    for (uint64_t id : ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      const ShardInfo& r = *it->second;
      if (r.writer != workers[wi].addr) {
        ++counts.moved_away;
        continue;
      }
      Result<std::optional<meta::store::RestoredIndex>> index =
          co_await store->read_index(r.table_id, r.index_id);
      if (!index || !*index) continue;
      const std::string what = fmt::format(
          "the heartbeat answer of slot {} (the leader slot {}, the term holder {}) told worker {} to drop "
          "shard {} over {} of index {}, which the store holds on it",
          inst, believed, holder, workers[wi].addr, id, r.range.log_form(), r.table_id);
      const uint64_t x = uint64_t(r.table_id - tables.front().table_id);
      if (x < tables.size())
        fail_on(uint32_t(x), what);
      else
        fail(what);
    }
  }

  asio::awaitable<void> heartbeat(size_t wi, int inst) {
    Instance* in = up(inst);
    if (!in) co_return;
    const uint64_t gen = in->gen;
    ChurnWorker& w = workers[wi];
    grpc::WorkerNodeHeartbeatRequest req;
    req.addr = w.addr;
    req.status = grpc::WorkerNodeStatus{0.3, 1u << 30};
    for (const auto& [id, h] : w.held)
      req.shards.push_back({h.header.start_key, h.header.end_key, id, h.header.epoch, h.header.seq});
    grpc::Request<grpc::WorkerNodeHeartbeatRequest> call{std::move(req), {}};
    std::shared_ptr<MetaServiceGrpcImpl> svc = in->impl;
    auto r = co_await svc->worker_node_heartbeat(std::move(call));
    if (!same(inst, gen)) {
      ++counts.dropped_by_kill;
      co_return;
    }
    if (!r) co_return;
    co_await check_drops(wi, inst, r->message.to_remove);
    // Only the schedule of the leader the worker knows is followed.
    if (inst != believed) co_return;
    for (uint64_t id : r->message.to_remove) w.held.erase(id);
    for (const auto& a : r->message.to_add) hold(w, a);
  }

  asio::awaitable<void> append(size_t wi) {
    ChurnWorker& w = workers[wi];
    if (w.held.empty()) co_return;
    Instance* in = up(believed);
    if (!in) co_return;
    const int inst = believed;
    const uint64_t gen = in->gen;
    auto it = std::next(w.held.begin(), long(rand(w.held.size())));
    const uint64_t shard_id = it->first;
    const Held h = it->second;
    uint64_t lo = pos_in(h.header.start_key, true), hi = pos_in(h.header.end_key, false);
    if (hi <= lo) co_return;
    const Table& t = tables[h.table];
    std::string key = key_in(t.start, lo + rand(hi - lo));
    std::string path = fmt::format("f{}", next_path++);
    grpc::AppendDeltaFragMetaRequest req;
    req.table_id = t.table_id;
    req.index_id = 1;
    req.shard_id = shard_id;
    req.worker_node_addr = w.addr;
    grpc::FragMeta f;
    f.frag_path = path;
    f.segs.resize(1);
    f.property = grpc::FragProperty{1024 + rand(2048), 10, key, key, key};
    req.frag_metas.push_back(std::move(f));
    req.last_cdc_file = fmt::format("cdc-{}", next_path);
    Acked a{h.table, path, t.drops, shard_id, now_ms(), 0};
    const bool sent_while_dropping = t.dropping;
    grpc::Request<grpc::AppendDeltaFragMetaRequest> call{std::move(req), {}};
    std::shared_ptr<MetaServiceGrpcImpl> svc = in->impl;
    auto r = co_await svc->append_delta_frag_meta(std::move(call));
    if (!same(inst, gen)) {
      ++counts.dropped_by_kill;
    } else if (r && r->message.status == 0) {
      ++counts.appends_acked;
      a.acked_ms = now_ms();
      // Sent or answered while a removal was under way: it may go with it.
      if (sent_while_dropping || tables[h.table].dropping) a.drops = UINT64_MAX;
      acked.push_back(std::move(a));
    } else {
      ++counts.appends_refused;
    }
  }

  // The shards the instances up placed on the workers: a worker takes an
  // AddShard from whoever sends it.
  void take_calls() {
    for (int s = 0; s < 2; ++s) {
      Instance* in = up(s);
      if (!in) continue;
      for (ChurnWorker& w : workers)
        for (const auto& a : in->workers->node(w.addr)->add_shard_calls.take_requests()) hold(w, a);
    }
  }

  // --- the database side -----------------------------------------------------

  // One call to instance `inst`; its status lands in `out` (-99: no reply).
  asio::awaitable<void> call(uint32_t x, Op op, int inst, std::shared_ptr<std::optional<int32_t>> out) {
    Table& t = tables[x];
    ++counts.calls;
    counts.to_follower += inst != holder;
    Instance* in = up(inst);
    if (!in) {
      *out = -99;
      co_return;
    }
    ++t.in_flight;
    const uint64_t gen = in->gen;
    std::shared_ptr<MetaServiceGrpcImpl> svc = in->impl;
    if (op == Op::Create) {
      grpc::Request<grpc::CreateIndexRequest> req{
          meta::service::testing::CoreFixture::create_request(t.table_id, 1), {}};
      auto r = co_await svc->create_index(std::move(req));
      *out = r ? r->message.status : -99;
    } else {
      grpc::DropIndexRequest drop;
      drop.table_id = t.table_id;
      drop.index_id = 1;
      grpc::Request<grpc::DropIndexRequest> req{std::move(drop), {}};
      auto r = co_await svc->drop_index(std::move(req));
      *out = r ? r->message.status : -99;
    }
    // A killed instance's answer reaches nobody.
    if (!same(inst, gen)) {
      ++counts.dropped_by_kill;
      *out = -99;
    }
    --t.in_flight;
  }

  // Sends `op` to either instance until one answers it with 0 before its
  // deadline; the calls that outlived theirs keep running.
  asio::awaitable<void> until_acked(uint32_t x, Op op, std::shared_ptr<bool> done) {
    ++tables[x].intents;
    while (!stopping) {
      int inst = int(rand(2));
      auto out = std::make_shared<std::optional<int32_t>>();
      spawn(call(x, op, inst, out));
      rt::Duration waited{};
      while (!*out && waited < kDeadline) {
        co_await time->sleep_for(kPoll);
        waited += kPoll;
      }
      note(x, fmt::format("{} sent to {}: {}", op == Op::Create ? "create" : "drop", inst,
                          *out ? fmt::format("answered {}", **out) : std::string("deadline passed")));
      if (*out && **out == 0) {
        tables[x].acked_by_leader = ready_leader() == inst;
        if (op == Op::Drop) tables[x].drop_acked_ms = now_ms();
        ++counts.acked;
        counts.acked_by_follower += inst != holder;
        break;
      }
      if (!*out)
        ++counts.deadlines_passed;
      else
        ++counts.refused;
      co_await time->sleep_for(300ms + std::chrono::milliseconds(rand(700)));
    }
    --tables[x].intents;
    if (done) *done = true;
  }

  asio::awaitable<void> quiet(uint32_t x) {
    while (tables[x].in_flight > 0 && !stopping) co_await time->sleep_for(kPoll);
  }

  // The shard rows of table `x`'s index in key order, and whether its
  // index row is stored.
  asio::awaitable<std::pair<std::vector<ShardInfo>, bool>> stored(uint32_t x) {
    Result<std::vector<ShardInfo>> rows = co_await store->restore_shards();
    Result<std::optional<meta::store::RestoredIndex>> row = co_await store->read_index(tables[x].table_id, 1);
    std::vector<ShardInfo> out;
    if (rows)
      for (ShardInfo& r : *rows)
        if (r.table_id == tables[x].table_id) out.push_back(std::move(r));
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.range.start < b.range.start; });
    co_return std::make_pair(std::move(out), row && *row);
  }

  // Empty when the rows cover the table's key space exactly once.
  std::string coverage(uint32_t x, const std::vector<ShardInfo>& rows) {
    common::shard::HandleRange whole = meta::writer::shard_task_mgr::table_range(tables[x].table_id);
    common::shard::RangeBound at = whole.start;
    for (const ShardInfo& r : rows) {
      if (r.range.start != at)
        return fmt::format("shard {} over {} starts at {} where {} was expected", r.shard_id,
                           r.range.log_form(), r.range.start.log_form(), at.log_form());
      at = r.range.end;
    }
    if (at != whole.end)
      return fmt::format("the rows end at {}, the table at {}", at.log_form(), whole.end.log_form());
    return {};
  }

  // The slot holding a ready leader term, -1 when none.
  int ready_leader() {
    Instance* in = up(holder);
    if (!in || !in->leadership->term || in->ready->ready_term() != in->leadership->term) return -1;
    return holder;
  }

  // A shard as the comparisons of map and store show it.
  static std::string shard_form(const ShardInfo& r) {
    return fmt::format("{} over {} epoch {}", r.shard_id, r.range.log_form(), r.epoch);
  }

  // Slot `s`'s map of table `x`'s index in key order; nullopt when it holds
  // no such index.
  asio::awaitable<std::optional<std::vector<std::string>>> map_of(int s, uint32_t x) {
    Instance* in = up(s);
    if (!in) co_return std::nullopt;
    Result<meta::writer::fts_index::FTSIndexRef> index =
        co_await in->core->shard_task_mgr().get_index(tables[x].table_id, 1);
    if (!index) co_return std::nullopt;
    std::vector<std::string> out;
    std::vector<meta::writer::fts_index::ShardRef> shards = co_await (*index)->all_shards();
    for (const auto& sh : shards) {
      rt::ReadGuard<ShardInfo> rec = co_await sh->read();
      out.push_back(shard_form(*rec));
    }
    co_return out;
  }

  // Empty when slot `s` maps table `x`'s index as the store holds it and
  // every stored shard is held by a worker; else what differs. An index
  // removed at the other instance since `unnoticed_after_ms` may still be
  // mapped: the leader learns of it at its next look (an append's update, a
  // patrol round).
  asio::awaitable<std::string> compare(int s, uint32_t x, std::optional<uint64_t> unnoticed_after_ms = {}) {
    auto [rows, index_row] = co_await stored(x);
    std::vector<std::string> want;
    for (const ShardInfo& r : rows) want.push_back(shard_form(r));
    std::optional<std::vector<std::string>> mapped = co_await map_of(s, x);
    if (unnoticed_after_ms && mapped && !index_row && rows.empty() &&
        tables[x].drop_acked_ms >= *unnoticed_after_ms) {
      ++counts.unnoticed_removals;
      co_return std::string();
    }
    // An index row left without shards by a creation and a removal at once
    // serves nothing: mapped or not, both are sound.
    const bool empty_row = index_row && rows.empty() && (!mapped || mapped->empty());
    if (!empty_row && (mapped.has_value() != index_row || (mapped && *mapped != want)))
      co_return fmt::format(
          "slot {} maps index {} {} and the store holds {}", s, tables[x].table_id,
          mapped ? fmt::format("as [{}]", fmt::join(*mapped, ", ")) : std::string("not at all"),
          index_row ? fmt::format("[{}]", fmt::join(want, ", ")) : std::string("no index row"));
    for (const ShardInfo& r : rows) {
      bool held = std::any_of(workers.begin(), workers.end(),
                              [&](const ChurnWorker& w) { return w.held.contains(r.shard_id); });
      if (!held)
        co_return fmt::format("shard {} of index {} is held by no worker", r.shard_id, tables[x].table_id);
    }
    co_return std::string();
  }

  // After a CreateIndex the leader acknowledged: within a bound, its map of
  // the index holds the store's rows, and each row is on a worker's schedule.
  asio::awaitable<void> check_map(uint32_t x) {
    ++counts.map_checks;
    std::string why;
    for (int tries = 0; tries < 20; ++tries) {
      if (tries > 0) co_await time->sleep_for(500ms);
      take_calls();
      const int s = ready_leader();
      if (s < 0) {
        why = "no instance held a ready leader term";
        continue;
      }
      why = co_await compare(s, x);
      if (why.empty()) co_return;
    }
    fail_on(x, fmt::format("index {} was created by the leader, but 10 s later {}", tables[x].table_id, why));
  }

  // After the index's calls have all ended: what its last intent promises.
  asio::awaitable<void> check(uint32_t x, std::optional<Op> op) {
    ++counts.checks;
    auto [rows, index_row] = co_await stored(x);
    counts.max_shards = std::max<uint64_t>(counts.max_shards, rows.size());
    const int64_t id = tables[x].table_id;
    if (op == Op::Create) {
      if (!index_row) fail_on(x, fmt::format("index {} was created but has no index row", id));
      if (std::string why = coverage(x, rows); !why.empty())
        fail_on(x, fmt::format("index {} was created but its {} shard rows do not cover it once: {}", id,
                               rows.size(), why));
      if (params.lost_answers > 0 && tables[x].acked_by_leader) co_await check_map(x);
    } else if (op == Op::Drop) {
      if (index_row) fail_on(x, fmt::format("index {} was dropped but its index row remains", id));
      if (!rows.empty())
        fail_on(x, fmt::format("index {} was dropped but {} of its shard rows remain", id, rows.size()));
    } else if (!rows.empty()) {
      // Both calls at once: either may have come last, but shard rows stand
      // only under their index row and cover the table once.
      if (!index_row) fail_on(x, fmt::format("index {} has {} shard rows but no index row", id, rows.size()));
      if (std::string why = coverage(x, rows); !why.empty())
        fail_on(
            x, fmt::format("index {} has {} shard rows that do not cover it once: {}", id, rows.size(), why));
    }
  }

  asio::awaitable<void> client(uint32_t x) {
    co_await time->sleep_for(std::chrono::milliseconds(rand(5000)));
    if (x < params.steady) {
      // Created once and kept: its shards split under the appends while the
      // standby's memory of it ages.
      ++counts.creates;
      co_await until_acked(x, Op::Create, nullptr);
      co_await quiet(x);
      if (!stopping) co_await check(x, Op::Create);
      tables[x].last = Op::Create;
      tables[x].done = true;
      co_return;
    }
    bool last_round = false;
    while (!last_round && !stopping) {
      last_round = now_sec >= end_sec;
      Table& t = tables[x];
      if (!last_round && chance(0.15)) {
        // CreateIndex and DropIndex of the index close together.
        ++counts.both_at_once;
        ++t.drops;
        t.dropping = true;
        auto created = std::make_shared<bool>(false), dropped = std::make_shared<bool>(false);
        spawn(until_acked(x, Op::Create, created));
        co_await time->sleep_for(std::chrono::milliseconds(rand(1500)));
        spawn(until_acked(x, Op::Drop, dropped));
        while ((!*created || !*dropped) && !stopping) co_await time->sleep_for(kPoll);
        co_await quiet(x);
        if (stopping) break;
        t.dropping = false;
        co_await check(x, std::nullopt);
        t.last.reset();
      } else {
        Op op;
        if (last_round)
          op = chance(0.75) ? Op::Create : Op::Drop;
        else if (!t.last)
          op = chance(0.5) ? Op::Create : Op::Drop;
        else
          op = (*t.last == Op::Create) == chance(0.85) ? Op::Drop : Op::Create;
        if (op == Op::Drop) {
          ++t.drops;
          t.dropping = true;
        }
        ++(op == Op::Create ? counts.creates : counts.drops);
        co_await until_acked(x, op, nullptr);
        co_await quiet(x);
        if (stopping) break;
        t.dropping = false;
        co_await check(x, op);
        t.last = op;
      }
      if (!last_round) co_await time->sleep_for(std::chrono::milliseconds(rand(8000)));
    }
    tables[x].done = true;
  }

  // No index has two shard rows over overlapping ranges, at any moment.
  void check_overlaps() {
    ++counts.overlap_checks;
    Result<std::vector<ShardInfo>> rows = loop.run(store->restore_shards());
    if (!rows) return fail("the rows could not be read: " + rows.error().message());
    std::map<std::pair<int64_t, int64_t>, std::vector<const ShardInfo*>> by_index;
    for (const ShardInfo& r : *rows) by_index[{r.table_id, r.index_id}].push_back(&r);
    for (auto& [key, list] : by_index) {
      std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->range.start < b->range.start; });
      for (size_t i = 1; i < list.size(); ++i)
        if (list[i]->range.start < list[i - 1]->range.end)
          fail(fmt::format("index {} has shard {} over {} and shard {} over {}", key.first,
                           list[i - 1]->shard_id, list[i - 1]->range.log_form(), list[i]->shard_id,
                           list[i]->range.log_form()));
    }
  }

  // Every acknowledged append of an index that stands and was not dropped
  // since is in exactly one manifest of its index's rows.
  void check_appends() {
    Result<std::vector<ShardInfo>> rows = loop.run(store->restore_shards());
    if (!rows) return fail("the rows could not be read: " + rows.error().message());
    std::unordered_map<std::string, int> holders;
    for (const ShardInfo& r : *rows)
      for (const auto& e : r.manifest.fragments) ++holders[e.f.frag_path];
    size_t missing = 0, doubled = 0;
    std::string first;
    for (const Acked& a : acked) {
      const Table& t = tables[a.table];
      if (t.drops != a.drops || t.last != Op::Create) continue;
      int n = holders[a.path];
      if (n == 1) continue;
      (n == 0 ? missing : doubled) += 1;
      if (first.empty())
        first = fmt::format(
            "{} of index {} (shard {}, sent at {} ms, acknowledged at {} ms) is in {} manifests; {}", a.path,
            t.table_id, a.shard_id, a.sent_ms, a.acked_ms, n, fmt::join(t.history, "; "));
    }
    if (missing + doubled > 0)
      fail(fmt::format("{} acknowledged appends are in no manifest and {} in more than one; {}", missing,
                       doubled, first));
  }

  // The leader at the end maps every index as the store holds it, once it
  // has had two patrol rounds to notice the removals made at the other
  // instance.
  void check_last_map() {
    const uint64_t rounds = 2 * config->shard.patrol_interval.as_millis() / 1000 + 10;
    std::vector<std::string> why(tables.size());
    for (uint64_t i = 0; i <= rounds; ++i) {
      if (i > 0) {
        loop.advance(1s, kPoll);
        take_calls();
      }
      const int s = ready_leader();
      if (s < 0) {
        why.assign(tables.size(), "no instance held a ready leader term");
        continue;
      }
      bool all = true;
      for (uint32_t x = 0; x < tables.size(); ++x) {
        why[x] = loop.run(compare(s, x));
        all = all && why[x].empty();
      }
      if (all) return;
    }
    for (uint32_t x = 0; x < tables.size(); ++x)
      if (!why[x].empty()) fail_on(x, fmt::format("{} s after the end: {}", rounds, why[x]));
  }

  void step() {
    for (size_t wi = 0; wi < workers.size(); ++wi) {
      if ((now_sec + wi) % kHeartbeatSecs != 0) continue;
      if (workers[wi].both) {
        spawn(heartbeat(wi, 0));
        spawn(heartbeat(wi, 1));
      } else {
        spawn(heartbeat(wi, believed));
      }
    }
    for (uint32_t i = 0; i < kAppendsPerSec; ++i) spawn(append(rand(workers.size())));
  }

  std::vector<std::string> run() {
    if (const char* filter = std::getenv("NUSK_LOG"))
      log::set_filter(filter);
    else
      log::set_filter("off");
    build();
    end_sec = uint64_t(params.minutes) * 60;
    plan_failovers();
    for (uint32_t x = 0; x < tables.size(); ++x) spawn(client(x));
    auto all_done = [&] {
      return std::all_of(tables.begin(), tables.end(), [](const Table& t) { return t.done; });
    };
    // The phase, then the last intent of every index.
    for (now_sec = 0; failures.empty() && (now_sec < end_sec || !all_done() || !plan.empty()); ++now_sec) {
      if (now_sec > end_sec + 600) {
        for (uint32_t x = 0; x < tables.size(); ++x)
          if (!tables[x].done)
            fail_on(x, fmt::format("the last calls of index {} did not end within ten simulated minutes",
                                   tables[x].table_id));
        break;
      }
      while (!plan.empty() && plan.begin()->first <= now_sec) {
        std::function<void()> what = std::move(plan.begin()->second);
        plan.erase(plan.begin());
        what();
      }
      step();
      loop.advance(1s, kPoll);
      take_calls();
      if (now_sec % 10 == 0) check_overlaps();
    }
    if (failures.empty()) {
      // The appends under way end before the manifests are read.
      for (int i = 0; i < 30; ++i) {
        loop.advance(1s, kPoll);
        take_calls();
      }
      check_overlaps();
      for (uint32_t x = 0; x < tables.size(); ++x) loop.run(check(x, tables[x].last));
      check_appends();
      check_last_map();
    }
    stop();
    return failures;
  }
};

IndexChurnSim::IndexChurnSim(ChurnParams params) : impl_(std::make_unique<Impl>(params, counts_)) {}
IndexChurnSim::~IndexChurnSim() = default;

std::vector<std::string> IndexChurnSim::run() { return impl_->run(); }

}  // namespace nusk::sim
