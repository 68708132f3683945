#include "tests/sim/cluster_sim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>

#include "platform/mysql/error_codes.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/writer/compaction/compaction.hpp"

namespace nusk::sim {

namespace asio = boost::asio;
using meta::service::MetaServiceGrpcImpl;
using meta::service::testing::CoreFixture;
using meta::writer::compaction::CompactionStateKey;
using nusk::testing::FakeReaderClient;
using nusk::testing::FakeWorkerClient;
using namespace std::chrono_literals;

namespace {

uint64_t env_u64(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return def;
  char* end = nullptr;
  unsigned long long x = std::strtoull(v, &end, 10);
  return (end != nullptr && *end == 0) ? x : def;
}

// Keys of our tables: the table's start key, "_r" and ten digits, so that
// byte order is numeric order and every key lies inside its table.
constexpr uint64_t kKeySpace = 10'000'000'000ULL;
constexpr size_t kKeyLen = 9 + 2 + 10;

std::string key_at(const std::string& table_start, uint64_t pos) {
  return table_start + fmt::format("_r{:010}", pos);
}

// The position of a shard bound: the table's start is 0, its end the end
// of the key space.
uint64_t pos_of(const std::string& key, bool is_start) {
  if (key.size() != kKeyLen) return is_start ? 0 : kKeySpace;
  uint64_t v = 0;
  for (size_t i = 11; i < kKeyLen; ++i) v = v * 10 + uint64_t(key[i] - '0');
  return v;
}

// Simulated time per step, and the service's settings (small shards so that
// appends split them, a few fragments per compaction).
constexpr auto kStep = 1s;
constexpr uint64_t kMaxShardBytes = 32 * 1024;
constexpr uint32_t kPatrolSecs = 60;
constexpr uint32_t kHealthCheckSecs = 5;
constexpr uint64_t kNoHeartbeatTicks = 4;
constexpr size_t kReaderCacheShards = 100;
// Lag episodes: every ten simulated minutes, for one minute, every warm-up
// takes this long (under the 5 s deadline), so that a split or merge of a
// cached shard holds the "read_cache" subscriber up while the appends of
// those seconds overflow the event ring; an index is dropped meanwhile.
constexpr uint64_t kLagEvery = 600, kLagAt = 150, kLagSecs = 60, kDropAt = 20;
constexpr auto kSlowWarmup = 4s;
// A difference between the mirror and the shard maps is an event on its way
// for a moment; one that outlasts this is a fault.
constexpr uint64_t kMirrorGrace = 150;

config::MetaServiceConfig sim_config(const SimParams& p) {
  config::MetaServiceConfig c = meta::service::testing::test_config();
  c.shard.max_size = config::ReadableSize{kMaxShardBytes};
  c.shard.shard_scheduler_runner_cnt = 4;
  c.shard.patrol_interval = config::ReadableDuration::from_secs(kPatrolSecs);
  c.shard.shard_no_heartbeat_tick = kNoHeartbeatTicks;
  c.shard.leveled_compaction.l0_compaction_fragments = 4;
  c.shard.leveled_compaction.l1_compaction_fragments = 4;
  c.worker_node.worker_node_down_timeout = config::ReadableDuration::from_secs(3 * p.worker_heartbeat_secs);
  c.worker_node.health_check_interval = config::ReadableDuration::from_secs(kHealthCheckSecs);
  c.reader_pool = config::ReaderPoolConfig{};
  c.reader_pool->ttl_seconds = 3 * p.reader_heartbeat_secs;
  c.cache_scheduling = config::CacheSchedulingConfig{};
  return c;
}

struct Leaf {
  uint32_t index = 0;       // slot of its index
  uint64_t lo = 0, hi = 0;  // handles, both inclusive
};

struct RunningCompaction {
  grpc::CompactFragRequest req;
  uint64_t finish_at = 0;  // simulated second
};

struct SimWorker {
  std::string addr;
  std::shared_ptr<FakeWorkerClient> client;
  bool alive = true;
  uint64_t back_at = 0;
  // The shards it holds: id -> position in `held`.
  std::unordered_map<uint64_t, size_t> slot;
  std::vector<grpc::ShardManifestHeader> held;
  std::vector<std::pair<int64_t, int64_t>> held_index;  // (table, index) of each held shard
  std::unordered_map<CompactionStateKey, RunningCompaction> running;
  // Heartbeats, but every connection to it fails.
  bool callable = true;
  // Takes each ImportWrite and answers it only after the call's deadline.
  bool late_imports = false;
  // The import tasks it builds, with the second its build ends.
  std::vector<std::pair<grpc::ImportWriteRequest, uint64_t>> imports;

  void hold(const grpc::ShardManifestHeader& h, int64_t table, int64_t index) {
    if (auto it = slot.find(h.shard_id); it != slot.end()) {
      held[it->second] = h;
      held_index[it->second] = {table, index};
      return;
    }
    slot.emplace(h.shard_id, held.size());
    held.push_back(h);
    held_index.emplace_back(table, index);
  }
  void drop(uint64_t id) {
    auto it = slot.find(id);
    if (it == slot.end()) return;
    size_t pos = it->second;
    slot.erase(it);
    if (pos + 1 != held.size()) {
      held[pos] = std::move(held.back());
      held_index[pos] = held_index.back();
      slot[held[pos].shard_id] = pos;
    }
    held.pop_back();
    held_index.pop_back();
  }
  void restart() {
    slot.clear();
    held.clear();
    held_index.clear();
    running.clear();
    imports.clear();
  }
};

// One import the simulation runs.
struct SimJob {
  std::string zemra_task_id;
  uint64_t job_id = 0;
  bool uploaded = false;        // its upload was reported finished or failed
  uint64_t failed_seen = 0;     // the second it was seen failed (0: not seen)
  uint64_t failed_slack = 60;   // hand-overs begun before it failed may land this long after
  uint64_t tasks_ended_at = 0;  // the second a check first saw all its tasks ended
  bool final = false;
};

// The job id of an ImportWrite, from its output location ".../import/<job>/frags".
uint64_t import_job_of(const grpc::ImportWriteRequest& q) {
  size_t at = q.output_uri.rfind("/import/");
  if (at == std::string::npos) return 0;
  return std::strtoull(q.output_uri.c_str() + at + 8, nullptr, 10);
}

struct SimReader {
  std::string addr;
  std::shared_ptr<FakeReaderClient> client;
  bool alive = true;
  uint64_t back_at = 0;
  std::unordered_set<uint64_t> cached;
};

struct IndexSlot {
  int64_t table_id = 0, index_id = 0;
  bool dropped = false;
  std::string table_start;
  std::vector<uint32_t> pending;        // acknowledged leaves not yet placed in the model
  std::unordered_set<uint64_t> shards;  // its shards in the model
};

// What the model knows of one shard since its last check.
struct ShardModel {
  uint32_t index = 0;
  uint64_t lo = 0, hi = 0;
  uint64_t epoch = 0, seq = 0;
  std::vector<uint32_t> actual;    // leaves of its manifest, sorted, as last read
  std::vector<uint32_t> expected;  // acknowledged leaves its range reaches, sorted
  uint64_t seen = 0;               // the last check that found it
};

// What the mirror keeps of a shard, as the shard maps and the mirror hold it.
struct MirroredShard {
  uint64_t shard_id = 0;
  common::shard::HandleRange range;
  uint64_t epoch = 0, seq = 0;
  bool operator==(const MirroredShard&) const = default;
};
using IndexShards = std::map<std::pair<int64_t, int64_t>, std::vector<MirroredShard>>;

// One shard as read by a check.
// (Its writer and running compactions are checked while it is read.)
struct ShardRead {
  uint64_t shard_id = 0;
  uint64_t lo = 0, hi = 0;
  uint64_t epoch = 0, seq = 0;
  std::optional<std::vector<std::string>> paths;  // only when the version moved
};

}  // namespace

static std::string lost_ops(const std::vector<meta::store::StoreOp>& ops) {
  std::string out;
  for (meta::store::StoreOp op : ops)
    out += fmt::format("{}{}", out.empty() ? "" : ",", meta::store::op_name(op));
  return out;
}

std::string SimParams::describe() const {
  return fmt::format(
      "seed={} workers={} readers={} shards={} indexes={} minutes={} appends_per_sec={} heartbeats={}s/{}s "
      "churn={} quick_restarts={} indexes_created={} lose_answers=[{}] "
      "(NUSK_SIM_SEED={} replays it)",
      seed, workers, readers, shards, indexes, minutes, appends_per_sec, worker_heartbeat_secs,
      reader_heartbeat_secs, churn, quick_restarts, indexes_created, lost_ops(lose_answers), seed);
}

SimParams SimParams::from_env() {
  SimParams p;
  p.seed = env_u64("NUSK_SIM_SEED", p.seed);
  p.workers = uint32_t(std::max<uint64_t>(1, env_u64("NUSK_SIM_WORKERS", p.workers)));
  p.readers = uint32_t(std::max<uint64_t>(1, env_u64("NUSK_SIM_READERS", p.readers)));
  p.indexes = uint32_t(std::max<uint64_t>(1, env_u64("NUSK_SIM_INDEXES", p.indexes)));
  p.shards = uint32_t(std::max<uint64_t>(p.indexes, env_u64("NUSK_SIM_SHARDS", p.shards)));
  p.minutes = uint32_t(std::max<uint64_t>(2, env_u64("NUSK_SIM_MINUTES", p.minutes)));
  p.appends_per_sec = uint32_t(env_u64("NUSK_SIM_APPENDS_PER_SEC", 0));
  if (p.appends_per_sec == 0) p.appends_per_sec = std::max<uint32_t>(1, p.shards / 3600);
  p.churn = uint32_t(std::max<uint64_t>(1, env_u64("NUSK_SIM_CHURN", p.churn)));
  p.worker_heartbeat_secs =
      uint32_t(std::max<uint64_t>(1, env_u64("NUSK_SIM_WORKER_HEARTBEAT_SECS", p.worker_heartbeat_secs)));
  p.reader_heartbeat_secs =
      uint32_t(std::max<uint64_t>(1, env_u64("NUSK_SIM_READER_HEARTBEAT_SECS", p.reader_heartbeat_secs)));
  p.quick_restarts = env_u64("NUSK_SIM_QUICK_RESTARTS", p.quick_restarts ? 1 : 0) != 0;
  return p;
}

std::string SimCounts::lost_of_text() const {
  std::string out;
  for (const auto& [op, n] : answers_lost_of)
    out += fmt::format("{}{}={}", out.empty() ? "" : " ", meta::store::op_name(op), n);
  return out;
}

std::string SimCounts::describe() const {
  return fmt::format(
      "heartbeats={} reader_heartbeats={} appends acked={} refused={} base acked={} refused={} compactions "
      "started={} applied={} refused={} lost={} worker_deaths={} reader_deaths={} cache_queries={} checks={} "
      "shards_verified={} new_shards_seen={} (beside splits and merges: {}) shards_at_end={} "
      "indexes_at_end={} "
      "lag_episodes={} resyncs={} indexes_dropped={} mirror_checks={} "
      "import jobs={} uploads_failed={} writes={} late={} builds={} failed={} jobs_ended={} "
      "quick_restarts={} builds_forgotten={} answers_lost={} ({}) repeats={} indexes_created={} "
      "wall: setup {:.1f} s, checks {:.1f} s, all {:.1f} s",
      heartbeats, reader_heartbeats, appends_acked, appends_refused, base_appends_acked, base_appends_refused,
      compactions_started, compactions_applied, compactions_refused, compactions_lost, worker_deaths,
      reader_deaths, cache_queries, checks, shards_verified, splits_seen, merges_seen, shards_at_end,
      indexes_at_end, lag_episodes, resyncs, indexes_dropped, mirror_checks, import_jobs,
      import_uploads_failed, import_writes, import_writes_late, import_builds, import_builds_failed,
      import_jobs_ended, quick_restarts, import_builds_forgotten, answers_lost, lost_of_text(), repeats,
      indexes_created, setup_secs, check_secs, run_secs);
}

struct ClusterSim::Impl {
  Impl(SimParams p, SimCounts& c)
      : params(p), counts(c), rng(p.seed), fx(meta::service::CoreOptions{}, sim_config(p)) {}

  SimParams params;
  SimCounts& counts;
  std::mt19937_64 rng;
  CoreFixture fx;
  std::vector<SimWorker> workers;
  std::unordered_map<std::string, size_t> worker_of;
  std::vector<SimReader> readers;
  std::vector<IndexSlot> indexes;
  std::map<std::pair<int64_t, int64_t>, uint32_t> slot_of;
  std::vector<Leaf> leaves;
  // Every fragment path the simulation made: a leaf is itself, a compaction
  // output the leaves of its inputs.
  std::unordered_map<std::string, std::vector<uint32_t>> expansion;
  std::unordered_map<uint64_t, ShardModel> model;
  // First check at which a shard (or a shard's compaction) was found in breach.
  std::unordered_map<uint64_t, uint64_t> writer_breach;
  std::unordered_map<std::string, uint64_t> compaction_breach;
  std::vector<std::string> failures;
  // First check at which the mirror was found apart from the shard maps,
  // by what differs.
  std::unordered_map<std::string, uint64_t> mirror_breach;
  // Collects the subscriber's lag lines, unless NUSK_LOG asks for a log.
  std::optional<log::CaptureSink> lag_log;
  uint64_t now_sec = 0;
  uint64_t check_no = 0;
  uint64_t next_path = 0;
  size_t in_flight = 0;
  bool leader_changed = false;
  // The first instance's reader mirror, after the leader change. Queries
  // it was answering when it stopped (a warm-up of a lag episode takes
  // seconds) still store their placements in it afterwards, and move the
  // process-wide reader gauges that the simulation shares between the two
  // instances; a new process would not see them. Its totals when the gauges
  // were reset tell what it moved since.
  std::shared_ptr<meta::reader::shard_cache::manager::ShardCacheManager> retired;
  meta::reader::shard_cache::metadata::Delta retired_at_reset;
  std::vector<SimJob> jobs;
  std::unordered_map<uint64_t, size_t> job_slot;  // job id -> position in `jobs`
  // Import task id -> builds begun and not lost with their worker.
  std::unordered_map<uint64_t, uint32_t> builds;
  // Import task id -> the check that first saw it running with no build
  // under way.
  std::unordered_map<uint64_t, uint64_t> unbuilt_since;
  // The index dropped during the run (its slot) and from when its removal
  // is answered; none yet.
  std::optional<uint32_t> dropped;
  std::optional<uint64_t> dropped_at;

  // Bounds of the checks, in simulated seconds: a shard whose writer went
  // away is without writer until the health check drops the worker and its
  // shards are moved, or until the patrol finds them without heartbeats; a
  // compaction whose worker lost it is given up after four missed
  // heartbeats, or when the worker is dropped.
  uint64_t writer_grace() const {
    return worker_down_secs() + kHealthCheckSecs + (kNoHeartbeatTicks + 1) * kPatrolSecs + 60;
  }
  uint64_t orphan_grace() const { return 2 * 60; }
  uint64_t loss_bound() const {
    return 4 * uint64_t(params.worker_heartbeat_secs) + worker_down_secs() + kHealthCheckSecs + 60;
  }
  uint64_t worker_down_secs() const { return 3 * uint64_t(params.worker_heartbeat_secs); }

  uint64_t rand(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  void fail(std::string what) {
    if (failures.size() < 50)
      failures.push_back(fmt::format("{} at simulated second {} (minute {}); {}", what, now_sec, now_sec / 60,
                                     params.describe()));
  }

  // --- driving -------------------------------------------------------------

  template <class F>
  void spawn(F body) {
    ++in_flight;
    asio::co_spawn(fx.loop.io(), std::move(body), [this](std::exception_ptr e) {
      --in_flight;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          fail(fmt::format("a simulated call threw: {}", ex.what()));
        }
      }
    });
  }

  std::shared_ptr<MetaServiceGrpcImpl> impl() const { return fx.impl; }

  // Sends a call as its caller does: while the store loses answers, a call
  // answered with an error (a call status, or a status other than 0) is sent
  // again after a pause, a few times. The answer in `out`; the error text of
  // the last answer, empty once one answered 0.
  template <class Op, class Req, class Resp>
  asio::awaitable<std::string> send(Op op, Req req, Resp& out) {
    const int sends = params.lose_answers.empty() ? 1 : 5;
    std::string error;
    for (int i = 0; i < sends; ++i) {
      if (i > 0) {
        ++counts.repeats;
        co_await fx.time->sleep_for(3s);
      }
      auto svc = impl();
      grpc::Request<Req> call{req, {}};
      auto r = co_await ((*svc).*op)(std::move(call));
      if (!r) {
        error = "call status: " + r.error().message;
        continue;
      }
      out = std::move(r->message);
      if (out.status == 0) co_return std::string();
      error = fmt::format("status {}: {}", out.status, out.error_message);
    }
    co_return error;
  }

  std::string new_path(char kind) { return fmt::format("{}{}", kind, next_path++); }

  uint32_t new_leaf(const std::string& path, uint32_t index, uint64_t lo, uint64_t hi) {
    uint32_t id = uint32_t(leaves.size());
    leaves.push_back({index, lo, hi});
    expansion[path] = {id};
    return id;
  }

  grpc::FragMeta frag(std::string path, const std::string& table_start, uint64_t lo, uint64_t hi,
                      uint64_t size) {
    grpc::FragMeta f;
    f.frag_path = std::move(path);
    f.segs.resize(1);
    f.property = grpc::FragProperty{size, size / 100 + 1, key_at(table_start, lo),
                                    key_at(table_start, (lo + hi) / 2), key_at(table_start, hi)};
    return f;
  }

  // --- set-up ----------------------------------------------------------------

  void seed_cluster() {
    // The rows an earlier leader left: written under a term that is ready
    // (the core reads them at its start).
    fx.ready->set_ready(*fx.leadership->term);
    for (uint32_t i = 0; i < params.workers; ++i) {
      SimWorker w;
      w.addr = fmt::format("http://10.{}.{}.{}:3000", 1 + i / 65536, (i / 256) % 256, i % 256);
      w.client = fx.workers->node(w.addr);
      if (i % 211 == 100) {
        w.callable = false;
        // Thirty attempts a call, a call at a time: enough for three simulated hours.
        fx.workers->refuse(w.addr, 20000, Error("unreachable"));
      }
      if (i % 17 == 7) {
        w.late_imports = true;
        for (int k = 0; k < 200; ++k)
          w.client->import_write_calls.fail(
              platform::grpc::RpcStatus(platform::grpc::Code::DeadlineExceeded, "Deadline Exceeded"));
      }
      worker_of[w.addr] = workers.size();
      workers.push_back(std::move(w));
    }
    for (uint32_t i = 0; i < params.readers; ++i) {
      SimReader r;
      r.addr = fmt::format("http://10.200.{}.{}:4000", i / 256, i % 256);
      r.client = fx.readers->node(r.addr);
      readers.push_back(std::move(r));
    }
    // The indexes and their shards as a restarted service finds them in
    // the store: each table cut evenly, one base fragment per shard.
    // Spawned calls index the slots across their waits: none moves.
    indexes.reserve(params.indexes + params.indexes_created);
    auto body = [this]() -> asio::awaitable<void> {
      uint32_t per_index = params.shards / params.indexes;
      for (uint32_t x = 0; x < params.indexes; ++x) {
        IndexSlot slot;
        slot.table_id = 1000 + x;
        slot.index_id = 1;
        slot.table_start = meta::service::testing::table_start(slot.table_id);
        grpc::CreateIndexRequest req = CoreFixture::create_request(slot.table_id, slot.index_id);
        std::string bucket = "b", prefix = "p/cdc";
        Status st = co_await fx.store->init_index(*req.table_info, *req.index_info, bucket, prefix);
        if (!st) fail("seeding an index: " + st.error().message());
        uint32_t n = per_index + (x < params.shards % params.indexes ? 1 : 0);
        uint64_t width = kKeySpace / n;
        for (uint32_t k = 0; k < n; ++k) {
          meta::shard_info::ShardInfo s;
          s.table_id = slot.table_id;
          s.index_id = slot.index_id;
          uint64_t lo = k * width, hi = k + 1 == n ? kKeySpace : (k + 1) * width;
          s.range = common::shard::HandleRange::from_bytes(
              k == 0 ? slot.table_start : key_at(slot.table_start, lo),
              k + 1 == n ? writer_table_end(slot.table_id) : key_at(slot.table_start, hi));
          s.epoch = 1;
          s.writer = workers[rand(workers.size())].addr;
          std::string path = new_path('s');
          uint64_t flo = lo + rand(width / 4), fhi = hi - 1 - rand(width / 4);
          s.manifest.fragments.push_back(
              {frag(path, slot.table_start, flo, fhi, 4096 + rand(20 * 1024)), {0, 0}, 1.0});
          s.manifest.first_l1 = s.manifest.first_l0 = 1;
          slot.pending.push_back(new_leaf(path, x, flo, fhi));
          Result<uint64_t> id = co_await fx.store->init_shard(s);
          if (!id) fail("seeding a shard: " + id.error().message());
        }
        slot_of[{slot.table_id, slot.index_id}] = uint32_t(indexes.size());
        indexes.push_back(std::move(slot));
      }
    };
    fx.run(body());
  }

  static std::string writer_table_end(int64_t table_id) {
    return meta::writer::shard_task_mgr::table_range(table_id).end.to_bytes();
  }

  // The process-wide gauges as a new process has them (also for a run after
  // another in the same process).
  static void reset_process_gauges() {
    meta::metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).set(0);
    meta::metrics::INDEX_COUNT_GAUGE_VEC->with_label_values({"total"}).set(0);
    meta::metrics::READER_SHARD_COUNT_GAUGE->set(0);
    meta::metrics::SHARD_CACHE_ALLOCATE_COUNTER->set(0);
    meta::metrics::SHARD_CACHE_READER_COUNT_GAUGE->set(0);
  }

  void start_core() {
    Status st = fx.run(fx.core->start());
    if (!st) fail("the core did not start: " + st.error().message());
  }

  // The second instance: the first stops, a new core over the same store
  // restores from it under the next term. The process-wide gauges start
  // from zero as in a new process.
  void change_leader() {
    fx.loop.settle();
    retired = fx.core->shard_cache_mgr_ref();
    fx.shutdown();
    retired_at_reset = fx.run(retired->mirror().recount());
    reset_process_gauges();
    *fx.leadership->term += 1;
    fx.core = meta::service::build_core(fx.deps, meta::service::CoreOptions{});
    fx.impl = std::make_shared<MetaServiceGrpcImpl>(*fx.deps.config, fx.core);
    start_core();
    leader_changed = true;
  }

  // --- simulated workers -------------------------------------------------------

  asio::awaitable<void> worker_heartbeat(size_t wi) {
    SimWorker& w = workers[wi];
    grpc::WorkerNodeHeartbeatRequest req;
    req.addr = w.addr;
    req.status = grpc::WorkerNodeStatus{0.3 + 0.01 * double(wi % 50), 1u << 30};
    req.shards.reserve(w.held.size());
    for (const auto& h : w.held) req.shards.push_back({h.start_key, h.end_key, h.shard_id, h.epoch, h.seq});
    for (const auto& [k, c] : w.running) req.compactions.push_back({c.req});
    for (const auto& [q, at] : w.imports) req.import_writes.push_back({q.table_id, q.index_id, q.output_uri});
    grpc::Request<grpc::WorkerNodeHeartbeatRequest> call{std::move(req), {}};
    auto svc = impl();
    auto r = co_await svc->worker_node_heartbeat(std::move(call));
    ++counts.heartbeats;
    if (!r || !w.alive) co_return;
    for (uint64_t id : r->message.to_remove) w.drop(id);
    for (const auto& a : r->message.to_add)
      if (a.shard && a.index_info) w.hold(*a.shard, a.index_info->table_id, a.index_info->index_id);
  }

  asio::awaitable<void> delta_append(size_t wi) {
    SimWorker& w = workers[wi];
    if (w.held.empty()) co_return;
    size_t pos = rand(w.held.size());
    grpc::ShardManifestHeader h = w.held[pos];
    auto [table, index] = w.held_index[pos];
    auto it = slot_of.find({table, index});
    if (it == slot_of.end()) co_return;
    uint32_t x = it->second;
    uint64_t lo = pos_of(h.start_key, true), hi = pos_of(h.end_key, false);
    if (hi <= lo + 1) co_return;
    grpc::AppendDeltaFragMetaRequest req;
    req.table_id = table;
    req.index_id = index;
    req.shard_id = h.shard_id;
    req.worker_node_addr = w.addr;
    std::vector<uint32_t> ids;
    int n = 1 + int(rand(2));
    for (int i = 0; i < n; ++i) {
      uint64_t a = lo + rand(hi - lo);
      uint64_t b = std::min(hi - 1, a + rand((hi - lo) / 8 + 1));
      std::string path = new_path('d');
      req.frag_metas.push_back(frag(path, indexes[x].table_start, a, b, 1024 + rand(2048)));
      ids.push_back(new_leaf(path, x, a, b));
    }
    req.last_cdc_file = fmt::format("cdc-{}", next_path);
    grpc::Request<grpc::AppendDeltaFragMetaRequest> call{std::move(req), {}};
    auto svc = impl();
    auto r = co_await svc->append_delta_frag_meta(std::move(call));
    if (r && r->message.status == 0) {
      ++counts.appends_acked;
      for (uint32_t id : ids) indexes[x].pending.push_back(id);
    } else {
      ++counts.appends_refused;
    }
  }

  asio::awaitable<void> base_append() {
    uint32_t x = uint32_t(rand(indexes.size()));
    if (indexes[x].dropped) co_return;
    uint64_t span = kKeySpace / std::max<uint64_t>(1, params.shards / params.indexes) * (1 + rand(3));
    uint64_t a = rand(kKeySpace - span), b = a + span - 1;
    grpc::AppendBaseFragMetaRequest req;
    req.table_id = indexes[x].table_id;
    req.index_id = indexes[x].index_id;
    std::string path = new_path('b');
    req.frag_metas.push_back(frag(path, indexes[x].table_start, a, b, 2048 + rand(2048)));
    uint32_t id = new_leaf(path, x, a, b);
    grpc::Request<grpc::AppendBaseFragMetaRequest> call{std::move(req), {}};
    auto svc = impl();
    auto r = co_await svc->append_base_frag_meta(std::move(call));
    if (r && r->message.status == 0) {
      ++counts.base_appends_acked;
      indexes[x].pending.push_back(id);
    } else {
      ++counts.base_appends_refused;
    }
  }

  asio::awaitable<void> finish_compaction(size_t wi, grpc::CompactFragRequest c) {
    SimWorker& w = workers[wi];
    grpc::FinishCompactFragRequest req;
    req.addr = w.addr;
    req.shard = c.shard;
    req.table_id = c.table_id;
    req.index_id = c.index_id;
    req.seq = c.seq;
    req.timestamp = c.timestamp;
    req.leader_term = c.leader_term;
    req.input_frags = c.input_frags;
    // One output over the inputs' handles, a little smaller than they were.
    std::string lo, hi;
    uint64_t size = 0;
    std::vector<uint32_t> inside;
    for (const auto& f : c.input_frags) {
      if (f.property) {
        if (lo.empty() || f.property->min_handle < lo) lo = f.property->min_handle;
        if (hi.empty() || f.property->max_handle > hi) hi = f.property->max_handle;
        size += f.property->size;
      }
      auto e = expansion.find(f.frag_path);
      if (e == expansion.end())
        e = expansion.emplace(f.frag_path, std::vector<uint32_t>{unknown_leaf()}).first;
      inside.insert(inside.end(), e->second.begin(), e->second.end());
    }
    std::string path = new_path('c');
    grpc::FragMeta out;
    out.frag_path = path;
    out.segs.resize(1);
    out.property = grpc::FragProperty{size * 7 / 10, size / 100 + 1, lo, lo, hi};
    req.output_frags.push_back(std::move(out));
    expansion[path] = std::move(inside);
    grpc::Request<grpc::FinishCompactFragRequest> call{std::move(req), {}};
    auto svc = impl();
    auto r = co_await svc->finish_compact_fragments(std::move(call));
    if (r && r->message.status == 0)
      ++counts.compactions_applied;
    else
      ++counts.compactions_refused;
  }

  // A fragment the simulation did not make (none should turn up).
  uint32_t unknown_leaf() {
    leaves.push_back({UINT32_MAX, 0, 0});
    return uint32_t(leaves.size() - 1);
  }

  // What the fakes were asked since the last step.
  void take_calls() {
    for (size_t wi = 0; wi < workers.size(); ++wi) {
      SimWorker& w = workers[wi];
      for (auto& a : w.client->add_shard_calls.take_requests())
        if (w.alive && a.shard && a.index_info)
          w.hold(*a.shard, a.index_info->table_id, a.index_info->index_id);
      for (auto& q : w.client->import_write_calls.take_requests()) {
        ++counts.import_writes;
        counts.import_writes_late += w.late_imports;
        uint64_t job_id = import_job_of(q);
        if (auto j = job_slot.find(job_id); j != job_slot.end()) {
          const SimJob& job = jobs[j->second];
          // Handed out well after its job was seen failed: past any
          // hand-over taken before the failure.
          if (job.failed_seen != 0 && now_sec > job.failed_seen + job.failed_slack)
            fail(fmt::format("import task {} of job {}, failed since second {}, was handed to {}", q.task_id,
                             job_id, job.failed_seen, w.addr));
        }
        if (!w.alive) continue;  // a dead worker accepts and forgets
        if (++builds[q.task_id] > 1)
          fail(fmt::format("import task {} of job {} is built a second time, by {}", q.task_id, job_id,
                           w.addr));
        // A build begun ends the task's time with none under way: if this
        // one is lost too, the bound runs again from that loss.
        unbuilt_since.erase(q.task_id);
        w.imports.emplace_back(std::move(q), now_sec + 5 + rand(60));
      }
      for (auto& c : w.client->compact_fragments_calls.take_requests()) {
        if (!w.alive) continue;  // a dead worker accepts and forgets
        std::optional<CompactionStateKey> key = CompactionStateKey::from_request(c);
        if (!key) continue;
        ++counts.compactions_started;
        if (chance(0.03 * params.churn)) {
          ++counts.compactions_lost;  // taken and forgotten: never reported, never finished
          continue;
        }
        w.running[*key] = RunningCompaction{std::move(c), now_sec + 10 + rand(110)};
      }
    }
    for (auto& r : readers) {
      for (auto& q : r.client->warmup_shard_calls.take_requests()) {
        if (!r.alive || !q.shard) continue;
        // A reader's disk holds so many shards: a warm-up beyond that
        // evicts one, which its next heartbeat no longer reports.
        if (r.cached.size() >= kReaderCacheShards && !r.cached.contains(q.shard->shard_id))
          r.cached.erase(std::next(r.cached.begin(), long(rand(r.cached.size()))));
        r.cached.insert(q.shard->shard_id);
      }
    }
  }

  asio::awaitable<void> reader_heartbeat(size_t ri) {
    SimReader& r = readers[ri];
    grpc::ReaderNodeHeartbeatRequest req;
    req.addr = r.addr;
    req.status = grpc::ReaderNodeStatus{0.2, 1u << 30, 10, 0.9};
    req.sorvel_server_addr = r.addr;
    req.cached_shard_ids.assign(r.cached.begin(), r.cached.end());
    std::sort(req.cached_shard_ids.begin(), req.cached_shard_ids.end());
    grpc::Request<grpc::ReaderNodeHeartbeatRequest> call{std::move(req), {}};
    auto svc = impl();
    auto resp = co_await svc->reader_node_heartbeat(std::move(call));
    ++counts.reader_heartbeats;
    if (!resp || !r.alive) co_return;
    for (const auto& s : resp->message.stale_shards) r.cached.erase(s.shard_id);
  }

  asio::awaitable<void> cache_query() {
    uint32_t x = uint32_t(rand(indexes.size()));
    if (indexes[x].dropped) co_return;
    grpc::GetShardLocalCacheRequest req;
    req.table_id = indexes[x].table_id;
    req.index_id = indexes[x].index_id;
    uint64_t a = rand(kKeySpace / 2);
    req.key_ranges.push_back(
        {key_at(indexes[x].table_start, a), key_at(indexes[x].table_start, a + kKeySpace / 100)});
    grpc::Request<grpc::GetShardLocalCacheRequest> call{std::move(req), {}};
    auto svc = impl();
    auto r = co_await svc->get_shard_local_cache_info(std::move(call));
    ++counts.cache_queries;
    if (!r) fail("GetShardLocalCacheInfo answered with a call status: " + r.error().message);
  }

  // Drops index `x`; true once the removal is answered as done.
  asio::awaitable<bool> drop_index(uint32_t x) {
    grpc::DropIndexRequest req;
    req.table_id = indexes[x].table_id;
    req.index_id = indexes[x].index_id;
    grpc::DropIndexResponse resp;
    std::string error = co_await send(&MetaServiceGrpcImpl::drop_index, std::move(req), resp);
    if (error.empty()) co_return true;
    fail(fmt::format("DropIndex of table {} failed: {}", indexes[x].table_id, error));
    co_return false;
  }

  // An index made during the run, by CreateIndex (sent again as long as it
  // is answered with an error, see send).
  void new_index() {
    IndexSlot slot;
    slot.table_id = 2000 + int64_t(indexes.size());
    slot.index_id = 1;
    slot.table_start = meta::service::testing::table_start(slot.table_id);
    uint32_t x = uint32_t(indexes.size());
    slot_of[{slot.table_id, slot.index_id}] = x;
    indexes.push_back(std::move(slot));
    spawn(create_index(x));
  }

  asio::awaitable<void> create_index(uint32_t x) {
    grpc::CreateIndexRequest req = CoreFixture::create_request(indexes[x].table_id, indexes[x].index_id);
    grpc::CreateIndexResponse resp;
    std::string error = co_await send(&MetaServiceGrpcImpl::create_index, std::move(req), resp);
    if (!error.empty())
      fail(fmt::format("CreateIndex of table {} failed: {}", indexes[x].table_id, error));
    else
      ++counts.indexes_created;
  }

  asio::awaitable<void> drop_in_lag(uint32_t x) {
    bool done = co_await drop_index(x);
    (void)done;
  }

  void set_warmup_delay(rt::Duration d) {
    for (auto& r : readers) r.client->warmup_shard_calls.set_default(grpc::reader::WarmupShardResponse{}, d);
  }

  // The lag episodes (see kLagEvery).
  void lag_episode(uint64_t t) {
    const uint64_t at = t % kLagEvery;
    if (at == kLagAt) {
      ++counts.lag_episodes;
      set_warmup_delay(kSlowWarmup);
    } else if (at == kLagAt + kDropAt) {
      std::vector<uint32_t> live;
      for (uint32_t x = 0; x < indexes.size(); ++x)
        if (!indexes[x].dropped) live.push_back(x);
      if (live.size() > indexes.size() / 2) {
        uint32_t x = live[rand(live.size())];
        indexes[x].dropped = true;
        ++counts.indexes_dropped;
        spawn(drop_in_lag(x));
      }
    } else if (at == kLagAt + kLagSecs) {
      set_warmup_delay({});
    }
  }

  // --- one simulated second --------------------------------------------------

  void step() {
    const uint64_t t = now_sec;
    lag_episode(t);
    for (size_t wi = 0; wi < workers.size(); ++wi) {
      SimWorker& w = workers[wi];
      if (!w.alive) {
        if (t >= w.back_at) {
          w.alive = true;  // a restart: nothing held, nothing running
          w.restart();
        }
        continue;
      }
      if ((t + wi) % params.worker_heartbeat_secs == 0) spawn(worker_heartbeat(wi));
      for (size_t k = 0; k < w.imports.size();) {
        if (w.imports[k].second <= t) {
          spawn(finish_import_build(std::move(w.imports[k].first)));
          w.imports[k] = std::move(w.imports.back());
          w.imports.pop_back();
        } else {
          ++k;
        }
      }
      for (auto it = w.running.begin(); it != w.running.end();) {
        if (it->second.finish_at <= t) {
          spawn(finish_compaction(wi, std::move(it->second.req)));
          it = w.running.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (uint32_t i = 0; i < params.appends_per_sec; ++i) spawn(delta_append(rand(workers.size())));
    if (chance(0.3)) spawn(base_append());
    for (size_t ri = 0; ri < readers.size(); ++ri) {
      SimReader& r = readers[ri];
      if (!r.alive) {
        if (t >= r.back_at) {
          r.alive = true;
          r.cached.clear();
        }
        continue;
      }
      if ((t + ri) % params.reader_heartbeat_secs == 0) spawn(reader_heartbeat(ri));
    }
    for (int i = 0; i < 3; ++i) spawn(cache_query());
    if (t % 60 == 30) deaths();
    if (params.quick_restarts && t % 60 == 45) quick_restarts();
    if (!params.lose_answers.empty()) lose_answers();
    if (t % 60 == 10 || (t % 60 == 40 && chance(0.5))) spawn(import_job());
  }

  // --- imports -----------------------------------------------------------------

  // One import: its job, one to three partitions, then the upload's end,
  // reported failed now and then.
  asio::awaitable<void> import_job() {
    const IndexSlot slot = indexes[rand(indexes.size())];
    size_t ji = jobs.size();
    jobs.push_back(SimJob{fmt::format("zt-{}-{}", params.seed, ji)});
    ++counts.import_jobs;
    std::string zt = jobs[ji].zemra_task_id;
    grpc::GetImportStoragePrefixRequest open{zt, slot.table_id, {slot.index_id}};
    grpc::GetImportStoragePrefixResponse opened;
    std::string error =
        co_await send(&MetaServiceGrpcImpl::get_import_storage_prefix, std::move(open), opened);
    if (!error.empty()) {
      fail(fmt::format("import {} was not opened: {}", zt, error));
      co_return;
    }
    jobs[ji].job_id = opened.job_id;
    job_slot[jobs[ji].job_id] = ji;
    uint64_t parts = 1 + rand(3);
    for (uint64_t p = 0; p < parts; ++p) {
      grpc::FinishImportPartitionUploadRequest up{
          zt, grpc::KeyRange{key_at(slot.table_start, p * 1000), key_at(slot.table_start, p * 1000 + 999)},
          fmt::format("s3://src/{}/p{}?access-key=AK&secret-access-key=SK&endpoint=http://e", zt, p)};
      grpc::FinishImportResponse r;
      error = co_await send(&MetaServiceGrpcImpl::finish_import_partition_upload, std::move(up), r);
      if (!error.empty()) fail(fmt::format("partition {} of import {} was not recorded: {}", p, zt, error));
    }
    bool failed = chance(0.15);
    counts.import_uploads_failed += failed;
    grpc::FinishImportIndexUploadRequest done{zt, failed ? 1 : 0, failed ? "upload failed" : ""};
    grpc::FinishImportResponse r;
    error = co_await send(&MetaServiceGrpcImpl::finish_import_index_upload, std::move(done), r);
    if (!error.empty()) fail(fmt::format("the upload end of import {} was not recorded: {}", zt, error));
    jobs[ji].uploaded = true;
    if (failed) {
      // Failed from this second on: a task taken later is a fault.
      jobs[ji].failed_seen = now_sec;
      jobs[ji].failed_slack = 2;
    }
  }

  asio::awaitable<void> finish_import_build(grpc::ImportWriteRequest q) {
    bool failed = chance(0.05);
    ++counts.import_builds;
    counts.import_builds_failed += failed;
    grpc::FinishImportPartitionBuildRequest req;
    req.table_id = q.table_id;
    req.index_id = q.index_id;
    req.task_id = q.task_id;
    req.status = failed ? 3 : 0;
    if (failed) req.error_message = "cannot read " + q.storage_uri;
    grpc::FinishImportResponse r;
    std::string error = co_await send(&MetaServiceGrpcImpl::finish_import_partition_build, std::move(req), r);
    if (!error.empty())
      fail(fmt::format("the build of import task {} was not recorded: {}", q.task_id, error));
  }

  // Each check: a job whose tasks have all ended is closed (finished or
  // failed) within the check loop's pauses; a task running with no build
  // under way on a live worker (its worker died, or the service restarted
  // between the take and the hand-over) waits again once that worker is
  // dropped, or its heartbeats have left the task out a few times (a quick
  // restart forgot it), and, across the leader change, once the new instance
  // has looked at the tasks left in its name. The bound runs from the loss
  // of the task's last build: one handed out again and lost again between
  // two checks starts it again.
  void check_imports() {
    constexpr uint64_t kEndBound = 3 * 30 + 60;
    const uint64_t stuck_bound = 2 * worker_down_secs() + kHealthCheckSecs + 3 * 60;
    std::unordered_map<uint64_t, uint64_t> unbuilt;
    for (SimJob& j : jobs) {
      if (j.job_id == 0 || j.final) continue;
      // A partition reported again (its answer lost) adds no second task.
      std::set<std::tuple<int64_t, std::string, std::string, std::string>> partitions;
      for (const auto& t : fx.store->tasks(j.job_id))
        if (!partitions.emplace(t.params.index_id, t.params.start_key, t.params.end_key, t.params.location)
                 .second)
          fail(fmt::format("import job {} has two tasks of the partition {}..{} of index {}", j.job_id,
                           t.params.start_key, t.params.end_key, t.params.index_id));
      for (const auto& t : fx.store->tasks(j.job_id)) {
        auto b = builds.find(t.task_id);
        if (t.status != "running" || (b != builds.end() && b->second > 0)) continue;
        auto was = unbuilt_since.find(t.task_id);
        // The bound runs once a worker is registered: with none, nobody
        // can build the task.
        uint64_t since = was == unbuilt_since.end() || registered.empty() ? now_sec : was->second;
        unbuilt[t.task_id] = since;
        if (now_sec - since > stuck_bound)
          fail(
              fmt::format("import task {} of job {} has been running with no build under way since second {}",
                          t.task_id, j.job_id, since));
      }
    }
    unbuilt_since = std::move(unbuilt);
    for (SimJob& j : jobs) {
      if (j.job_id == 0 || !j.uploaded || j.final) continue;
      std::optional<meta::store::MemMetaStore::JobRow> row = fx.store->job(j.job_id);
      if (!row) continue;
      if (row->status == "failed" && j.failed_seen == 0) j.failed_seen = now_sec;
      if (row->status == "finished" || row->status == "failed") {
        j.final = true;
        ++counts.import_jobs_ended;
        continue;
      }
      bool ended = true;
      for (const auto& t : fx.store->tasks(j.job_id))
        ended = ended && (t.status == "finish" || t.status == "failed");
      if (!ended) continue;
      if (j.tasks_ended_at == 0) j.tasks_ended_at = now_sec;
      if (now_sec - j.tasks_ended_at > kEndBound)
        fail(fmt::format("import job {} has had all its tasks ended since second {} but is still {}",
                         j.job_id, j.tasks_ended_at, row->status));
    }
  }

  // A worker goes down; the builds it had under way are lost with it.
  void kill(SimWorker& w) {
    for (const auto& [q, at] : w.imports) --builds[q.task_id];
    w.imports.clear();
    w.alive = false;
    ++counts.worker_deaths;
  }

  // One lost answer of each kind at a time: the next write of the kind
  // commits and then fails as at a deadline. After one is lost, a few calls
  // of the kind keep their answers: a kind the service calls seldom would
  // otherwise lose every answer, and a take that always loses its answer
  // never hands a task out.
  std::map<meta::store::StoreOp, size_t> lose_from_call;
  void lose_answers() {
    for (meta::store::StoreOp op : params.lose_answers) {
      if (fx.store->answer_loss_pending(op)) continue;
      size_t calls = fx.store->count_calls(op);
      auto [next, first] = lose_from_call.try_emplace(op, 0);
      if (!first && next->second == 0) next->second = calls + 1 + rand(3);  // the last one was lost
      if (calls < next->second || !chance(0.05)) continue;
      fx.store->commit_then_fail_next(
          op, Error("COMMIT outcome unknown: the call was cancelled at its deadline of 5000 ms",
                    mysql::Errc::commit_outcome_unknown));
      next->second = 0;
    }
  }
  void count_lost_answers() {
    counts.answers_lost = 0;
    for (meta::store::StoreOp op : params.lose_answers) {
      counts.answers_lost_of[op] = fx.store->answers_lost(op);
      counts.answers_lost += counts.answers_lost_of[op];
    }
  }

  // Workers with builds under way restart at once at their address: down
  // for less than a heartbeat period, so that they are never removed, and
  // back with nothing held, their builds forgotten.
  void quick_restarts() {
    for (auto& w : workers) {
      if (!w.alive || w.imports.empty() || !chance(0.5)) continue;
      counts.import_builds_forgotten += w.imports.size();
      ++counts.quick_restarts;
      kill(w);
      --counts.worker_deaths;
      w.back_at = now_sec + 1 + rand(params.worker_heartbeat_secs / 2 + 1);
    }
  }

  void deaths() {
    for (auto& w : workers) {
      if (w.alive && chance(0.002 * params.churn)) {
        kill(w);
        w.back_at = now_sec + 120 + rand(13 * 60);
      }
    }
    for (auto& r : readers) {
      if (r.alive && chance(0.003 * params.churn)) {
        r.alive = false;
        r.back_at = now_sec + 60 + rand(10 * 60);
        ++counts.reader_deaths;
      }
    }
  }

  // --- the checks -----------------------------------------------------------

  struct Snapshot {
    std::vector<std::pair<uint32_t, std::vector<ShardRead>>> indexes;  // by slot
    size_t index_count = 0;
    size_t shard_count = 0;
    meta::reader::shard_cache::metadata::Delta mirror;
    // What the retired instance moved on the reader gauges since they were reset.
    meta::reader::shard_cache::metadata::Delta retired_moved;
    size_t readers_active = 0;
    bool consistent = true;
    IndexShards maps, mirrored;             // what the mirror should hold, and holds
    std::vector<std::string> unregistered;  // readers named by placements
  };

  // Who has each shard on its schedule: the first registered worker found
  // and how many do.
  struct Holders {
    uint32_t first = 0;
    uint32_t count = 0;
  };
  std::unordered_map<uint64_t, Holders> scheduled;
  std::unordered_set<std::string> registered;
  std::unordered_set<uint64_t> writer_breached;
  std::unordered_set<std::string> compaction_open;

  // The writer check of one shard (see check_writers).
  void note_writer(uint32_t x, uint64_t shard_id, const std::string& writer) {
    auto s = scheduled.find(shard_id);
    Holders h = s == scheduled.end() ? Holders{} : s->second;
    if (h.count > 1)  // two schedules at once is never transient enough to wait for
      fail(fmt::format("shard {} of table {} is on the schedules of {} workers", shard_id,
                       indexes[x].table_id, h.count));
    const char* breach = nullptr;
    // A shard without a live writer gets one as soon as a worker registers
    // (the registration looks for such shards); one whose writer has it off
    // its schedule waits for the health check or the patrol.
    uint64_t bound = orphan_grace();
    if (writer.empty()) {
      breach = "has no writer";
    } else if (!registered.contains(writer)) {
      breach = "has a writer that is not registered";
    } else if (h.count == 0 || workers[h.first].addr != writer) {
      breach = "is not on the schedule of its writer";
      bound = writer_grace();
    }
    if (breach == nullptr) return;
    writer_breached.insert(shard_id);
    auto [it, first] = writer_breach.try_emplace(shard_id, now_sec);
    // The bound runs once a worker is registered: with none, nobody can
    // take the shard.
    if (registered.empty()) it->second = now_sec;
    if (!first && now_sec - it->second > bound)
      fail(fmt::format("shard {} of table {} {} ({:?}) for {} s (bound {} s): not rescheduled", shard_id,
                       indexes[x].table_id, breach, writer, now_sec - it->second, bound));
  }

  // The compaction check of one shard (see check_compactions).
  void note_compaction(uint32_t x, uint64_t shard_id, const std::string& writer,
                       const CompactionStateKey& k) {
    auto w = worker_of.find(k.worker);
    if (w != worker_of.end() && workers[w->second].alive && workers[w->second].running.contains(k)) return;
    // Asked of a worker that cannot be called: given up once its request
    // failed, which waits for the calls queued before it (a bound of its own).
    if (w != worker_of.end() && !workers[w->second].callable) return;
    std::string id = fmt::format("{}/{}/{}..{}@{}", k.shard_id, k.seq, k.first_frag, k.last_frag, k.worker);
    auto [it, first] = compaction_breach.try_emplace(id, now_sec);
    if (!first && now_sec - it->second > loss_bound()) {
      std::string state = w == worker_of.end()            ? "an unknown worker"
                          : !workers[w->second].alive     ? "its worker is down"
                          : registered.contains(k.worker) ? "its worker is up and registered"
                                                          : "its worker is up, not registered";
      fail(
          fmt::format("shard {} of table {} (writer {}) records compaction {} that no worker runs, for {} s "
                      "(loss bound {} s); {}",
                      shard_id, indexes[x].table_id, writer, id, now_sec - it->second, loss_bound(), state));
    }
    compaction_open.insert(std::move(id));
  }

  // Reads the schedules, then every record (checking its writer and its
  // compactions on the way), the mirror's totals and the active readers.
  asio::awaitable<Snapshot> snapshot() {
    Snapshot snap;
    meta::service::MetaServiceCore& core = *fx.core;
    scheduled.clear();
    registered.clear();
    writer_breached.clear();
    compaction_open.clear();
    for (uint32_t wi = 0; wi < workers.size(); ++wi) {
      auto node = co_await core.worker_node_mgr().get_worker_node(workers[wi].addr);
      if (!node || node->stopped()) continue;
      registered.insert(workers[wi].addr);
      if (node->pending_calls() > meta::writer::worker_node_meta::WorkerNodeMeta::kMaxPendingCalls)
        fail(fmt::format("worker {} has {} calls waiting, more than the bound {}", workers[wi].addr,
                         node->pending_calls(),
                         meta::writer::worker_node_meta::WorkerNodeMeta::kMaxPendingCalls));
      auto hs = co_await node->destroy();
      for (const auto& h : hs) {
        if (dropped_at && h.table_id == indexes[*dropped].table_id)
          fail(fmt::format("shard {} of the dropped table {} is still on the schedule of {}", h.shard_id,
                           h.table_id, workers[wi].addr));
        Holders& e = scheduled[h.shard_id];
        if (e.count++ == 0) e.first = wi;
      }
    }
    std::vector<std::pair<std::pair<int64_t, int64_t>, meta::writer::fts_index::FTSIndexRef>> list;
    {
      auto map = co_await core.shard_task_mgr().indexes().read();
      snap.index_count = map->size();
      for (const auto& [k, v] : *map) list.emplace_back(k, v);
    }
    for (auto& [key, index] : list) {
      auto it = slot_of.find(key);
      if (it == slot_of.end()) {
        fail(fmt::format("an index the simulation never made: table_id={} index_id={}", key.first,
                         key.second));
        continue;
      }
      uint32_t x = it->second;
      std::vector<meta::writer::fts_index::ShardRef> refs = co_await index->all_shards();
      std::vector<ShardRead> reads(refs.size());
      std::vector<MirroredShard>& as_mapped = snap.maps[key];
      for (size_t i = 0; i < refs.size(); ++i) {
        auto g = co_await refs[i]->read();
        as_mapped.push_back({g->shard_id, g->range, g->epoch, g->seq});
        ShardRead& r = reads[i];
        r.shard_id = g->shard_id;
        r.epoch = g->epoch;
        r.seq = g->seq;
        note_writer(x, r.shard_id, g->writer);
        for (const auto& [k, c] : g->progress.compaction_state) note_compaction(x, r.shard_id, g->writer, k);
        auto m = model.find(r.shard_id);
        if (m == model.end() || m->second.epoch != r.epoch || m->second.seq != r.seq) {
          r.lo = pos_of(g->range.start.to_bytes(), true);
          r.hi = pos_of(g->range.end.to_bytes(), false);
          std::vector<std::string> paths;
          paths.reserve(g->manifest.fragments.size());
          for (const auto& f : g->manifest.fragments) paths.push_back(f.f.frag_path);
          r.paths = std::move(paths);
        } else {
          r.lo = m->second.lo;
          r.hi = m->second.hi;
        }
      }
      // A split or merge that ran while the records were read leaves the
      // list stale: the manifests are checked again next minute.
      size_t again = co_await index->shard_count();
      if (again != refs.size()) snap.consistent = false;
      snap.shard_count += refs.size();
      snap.indexes.emplace_back(x, std::move(reads));
    }
    std::erase_if(writer_breach, [&](const auto& kv) { return !writer_breached.contains(kv.first); });
    std::erase_if(compaction_breach, [&](const auto& kv) { return !compaction_open.contains(kv.first); });
    if (dropped_at) co_await check_dropped(core);
    snap.mirror = co_await core.shard_cache_mgr().mirror().recount();
    if (retired) {
      meta::reader::shard_cache::metadata::Delta now = co_await retired->mirror().recount();
      snap.retired_moved = {now.shards - retired_at_reset.shards, now.allocs - retired_at_reset.allocs};
    }
    std::vector<std::string> placed_on;
    {
      auto map = co_await core.shard_cache_mgr().mirror().read_index_metadata();
      for (const auto& [key, meta] : *map) {
        std::vector<MirroredShard>& held = snap.mirrored[key];
        for (const auto& [start, s] : meta.shards()) {
          held.push_back({s.shard_id, s.range, s.epoch, s.seq});
          if (s.cache_allocation)
            placed_on.insert(placed_on.end(), s.cache_allocation->reader_addrs.begin(),
                             s.cache_allocation->reader_addrs.end());
        }
      }
    }
    std::sort(placed_on.begin(), placed_on.end());
    placed_on.erase(std::unique(placed_on.begin(), placed_on.end()), placed_on.end());
    auto known = co_await core.reader_pool().registered_of(placed_on);
    for (const std::string& addr : placed_on)
      if (!known.contains(addr)) snap.unregistered.push_back(addr);
    auto active = co_await core.reader_pool().get_active_readers();
    snap.readers_active = active.size();
    co_return snap;
  }

  // Nothing of the dropped index remains: no row, no index, no shard in the
  // patrol or the readers' mirror (its schedules are checked with the others).
  asio::awaitable<void> check_dropped(meta::service::MetaServiceCore& core) {
    const IndexSlot& slot = indexes[*dropped];
    Result<std::vector<meta::shard_info::ShardInfo>> rows = co_await fx.store->restore_shards();
    size_t left = 0;
    if (rows)
      for (const auto& r : *rows) left += r.table_id == slot.table_id;
    if (left != 0)
      fail(fmt::format("{} rows of the dropped table {} remain in the store", left, slot.table_id));
    Result<meta::writer::fts_index::FTSIndexRef> index =
        co_await core.shard_task_mgr().get_index(slot.table_id, slot.index_id);
    if (index) fail(fmt::format("the dropped table {} still has its index", slot.table_id));
    std::optional<size_t> tracked =
        co_await core.shard_task_mgr().patrol().count_of(slot.table_id, slot.index_id);
    if (tracked && *tracked != 0)
      fail(fmt::format("the patrol still tracks {} shards of the dropped table {}", *tracked, slot.table_id));
    auto mirror = co_await core.shard_cache_mgr().mirror().read_index_metadata();
    auto m = mirror->find({slot.table_id, slot.index_id});
    if (m != mirror->end() && m->second.shard_count() != 0)
      fail(fmt::format("the readers' mirror still has {} shards of the dropped table {}",
                       m->second.shard_count(), slot.table_id));
  }

  // Drops the first index that is left while appends split its shards.
  asio::awaitable<void> drop_first_index() {
    uint32_t x = 0;
    while (x < indexes.size() && indexes[x].dropped) ++x;
    if (x == indexes.size()) co_return;
    dropped = x;
    indexes[x].dropped = true;
    ++counts.indexes_dropped;
    bool done = co_await drop_index(x);
    if (done) dropped_at = now_sec;
  }

  // Every worker goes down at once for longer than the health check waits:
  // every shard loses its writer, until the workers come back.
  void all_workers_down() {
    for (auto& w : workers) {
      if (w.alive) kill(w);
      w.back_at = std::max(w.back_at, now_sec + worker_down_secs() + 3 * 60);
    }
    workerless_until = now_sec + worker_down_secs() + 3 * 60 + params.worker_heartbeat_secs + 10;
  }
  uint64_t workerless_until = 0;

  Snapshot take_snapshot() {
    auto fut = fx.loop.spawn(snapshot());
    for (int i = 0; i < 1000 && fut.wait_for(0s) != std::future_status::ready; ++i) {
      fx.loop.settle();
      if (fut.wait_for(0s) == std::future_status::ready) break;
      fx.time->advance(1ms);
    }
    fx.loop.settle();
    if (fut.wait_for(0s) != std::future_status::ready) {
      fail("the check could not read the shard records (a lock held for a simulated second)");
      return {};
    }
    return fut.get();
  }

  std::vector<uint32_t> leaves_of(const std::vector<std::string>& paths) {
    std::vector<uint32_t> out;
    for (const auto& p : paths) {
      auto e = expansion.find(p);
      if (e == expansion.end()) e = expansion.emplace(p, std::vector<uint32_t>{unknown_leaf()}).first;
      out.insert(out.end(), e->second.begin(), e->second.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static bool overlaps(const Leaf& l, uint64_t lo, uint64_t hi) { return lo <= l.hi && l.lo < hi; }

  static double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  // What the maps and the stored rows disagree on at the last check (a
  // shard by its id, an index by its ids): a second check in a row that
  // finds the same fails.
  std::unordered_map<std::string, std::string> store_breach;
  template <class T>
  T read_store(asio::awaitable<T> call, const char* what) {
    auto fut = fx.loop.spawn(std::move(call));
    fx.loop.settle();
    if (fut.wait_for(0s) != std::future_status::ready) {
      fail(fmt::format("the check could not read the stored {}", what));
      return T(std::unexpected(Error("not answered")));
    }
    T got = fut.get();
    if (!got) fail(fmt::format("the check could not read the stored {}: {}", what, got.error().message()));
    return got;
  }
  void check_store_rows(const Snapshot& snap) {
    auto rows = read_store(fx.store->restore_shards(), "rows");
    auto stored_indexes = read_store(fx.store->restore_indexes(), "indexes");
    if (!rows || !stored_indexes) return;
    std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> mapped, stored;
    for (const auto& [key, shards] : snap.maps)
      for (const MirroredShard& m : shards) mapped[m.shard_id] = {m.epoch, m.seq};
    for (const auto& r : *rows) stored[r.shard_id] = {r.epoch, r.seq};
    std::set<std::pair<int64_t, int64_t>> mapped_indexes, kept_indexes;
    for (const auto& [key, shards] : snap.maps) mapped_indexes.insert(key);
    for (const auto& r : *stored_indexes)
      kept_indexes.insert({std::get<0>(r).table_id, std::get<0>(r).index_id});
    std::unordered_map<std::string, std::string> breach;
    for (const auto& [id, v] : stored) {
      auto m = mapped.find(id);
      if (m == mapped.end())
        breach[fmt::format("shard {}", id)] = "stored but not in its index's map";
      else if (m->second != v)
        breach[fmt::format("shard {}", id)] =
            fmt::format("stored at epoch {} seq {}, mapped at epoch {} seq {}", v.first, v.second,
                        m->second.first, m->second.second);
    }
    for (const auto& [id, v] : mapped)
      if (!stored.contains(id)) breach[fmt::format("shard {}", id)] = "mapped but not stored";
    for (const auto& key : kept_indexes)
      if (!mapped_indexes.contains(key))
        breach[fmt::format("index {}:{}", key.first, key.second)] = "stored but not in the map";
    for (const auto& key : mapped_indexes)
      if (!kept_indexes.contains(key))
        breach[fmt::format("index {}:{}", key.first, key.second)] = "mapped but not stored";
    for (const auto& [what, how] : breach)
      if (store_breach.contains(what)) fail(fmt::format("{} is {} for two checks in a row", what, how));
    store_breach = std::move(breach);
  }

  void check() {
    auto started = std::chrono::steady_clock::now();
    check_all();
    counts.check_secs += since(started);
  }

  void check_all() {
    ++counts.checks;
    // The leaves acknowledged before the first record is read: each is in
    // its manifests by then.
    std::vector<std::vector<uint32_t>> pools(indexes.size());
    for (size_t x = 0; x < indexes.size(); ++x) pools[x] = std::exchange(indexes[x].pending, {});
    auto t0 = std::chrono::steady_clock::now();
    Snapshot snap = take_snapshot();
    double t_snap = since(t0);
    if (!failures.empty()) return;
    if (snap.consistent) {
      check_manifests(snap, pools);
    } else {
      for (size_t x = 0; x < indexes.size(); ++x)
        indexes[x].pending.insert(indexes[x].pending.end(), pools[x].begin(), pools[x].end());
    }
    check_gauges(snap);
    if (snap.consistent) check_mirror(snap);
    if (snap.consistent && !params.lose_answers.empty()) check_store_rows(snap);
    if (lag_log) {
      counts.resyncs = 0;
      for (const auto& r : lag_log->records())
        if (r.message.find("read_cache: lagged behind by") != std::string::npos) ++counts.resyncs;
    }
    check_imports();
    if (std::getenv("NUSK_SIM_VERBOSE") != nullptr)
      fmt::print(stderr,
                 "check {} at {} s: snapshot {:.3f} s, all {:.3f} s, {} shards without a live writer, {} "
                 "workers registered\n",
                 counts.checks, now_sec, t_snap, since(t0), writer_breach.size(), registered.size());
  }

  void check_manifests(const Snapshot& snap, std::vector<std::vector<uint32_t>>& pools) {
    ++check_no;
    for (const auto& [x, reads] : snap.indexes) {
      IndexSlot& slot = indexes[x];
      // The shards as read, in key order, each with its model (new ones
      // enter the model here).
      std::vector<std::pair<const ShardRead*, ShardModel*>> shards;
      shards.reserve(reads.size());
      size_t fresh = 0;
      for (const ShardRead& r : reads) {
        auto [m, added] = model.try_emplace(r.shard_id);
        if (added) {
          ++fresh;
          slot.shards.insert(r.shard_id);
          m->second.index = x;
          m->second.epoch = UINT64_MAX;  // read below
        }
        m->second.seen = check_no;
        shards.emplace_back(&r, &m->second);
      }
      // Shards of the model that this index no longer has hand their
      // expectations to the shards that cover their range now, with the
      // leaves acknowledged since the last check.
      std::vector<uint32_t> pool = std::move(pools[x]);
      size_t vanished = 0;
      for (auto it = slot.shards.begin(); it != slot.shards.end();) {
        auto m = model.find(*it);
        if (m->second.seen == check_no) {
          ++it;
          continue;
        }
        pool.insert(pool.end(), m->second.expected.begin(), m->second.expected.end());
        model.erase(m);
        it = slot.shards.erase(it);
        ++vanished;
      }
      if (vanished > 0 && fresh > vanished) counts.splits_seen += fresh - vanished;
      if (vanished > fresh) counts.merges_seen += vanished - fresh;
      std::sort(shards.begin(), shards.end(),
                [](const auto& a, const auto& b) { return a.first->lo < b.first->lo; });
      std::sort(pool.begin(), pool.end());
      pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
      std::vector<bool> grown(shards.size(), false);
      for (uint32_t id : pool) {
        const Leaf& l = leaves[id];
        auto first = std::upper_bound(shards.begin(), shards.end(), l.lo,
                                      [](uint64_t v, const auto& e) { return v < e.first->lo; });
        if (first != shards.begin()) --first;
        for (auto it = first; it != shards.end() && it->first->lo <= l.hi; ++it) {
          if (!overlaps(l, it->first->lo, it->first->hi)) continue;
          it->second->expected.push_back(id);
          grown[size_t(it - shards.begin())] = true;
        }
      }
      for (size_t i = 0; i < shards.size(); ++i) {
        const ShardRead& r = *shards[i].first;
        ShardModel& m = *shards[i].second;
        bool moved = r.paths.has_value();
        if (moved) {
          m.actual = leaves_of(*r.paths);
          m.epoch = r.epoch;
          m.seq = r.seq;
          m.lo = r.lo;
          m.hi = r.hi;
        }
        if (grown[i]) {
          std::sort(m.expected.begin(), m.expected.end());
          m.expected.erase(std::unique(m.expected.begin(), m.expected.end()), m.expected.end());
        }
        if (moved || grown[i]) verify_shard(slot, r.shard_id, m);
      }
    }
  }

  void verify_shard(const IndexSlot& slot, uint64_t shard_id, const ShardModel& m) {
    ++counts.shards_verified;
    for (size_t i = 1; i < m.actual.size(); ++i) {
      if (m.actual[i] == m.actual[i - 1]) {
        fail(fmt::format("shard {} of table {} holds leaf fragment #{} twice in its manifest", shard_id,
                         slot.table_id, m.actual[i]));
        return;
      }
    }
    std::vector<uint32_t> missing;
    std::set_difference(m.expected.begin(), m.expected.end(), m.actual.begin(), m.actual.end(),
                        std::back_inserter(missing));
    if (!missing.empty()) {
      const Leaf& l = leaves[missing[0]];
      fail(fmt::format(
          "shard {} of table {} over [{}, {}) lacks {} acknowledged fragment(s), the first #{} over "
          "[{}, {}]",
          shard_id, slot.table_id, m.lo, m.hi, missing.size(), missing[0], l.lo, l.hi));
    }
  }

  // The mirror against the shard maps read in the same snapshot: the same
  // indexes (a dropped one may stay without shards), and of each the same
  // shards; no placement on a reader that is not registered.
  void check_mirror(const Snapshot& snap) {
    ++counts.mirror_checks;
    std::unordered_set<std::string> open;
    auto breach = [&](std::string key, std::string what) {
      auto [it, first] = mirror_breach.try_emplace(key, now_sec);
      if (!first && now_sec - it->second > kMirrorGrace)
        fail(fmt::format("{} for {} s (bound {} s)", what, now_sec - it->second, kMirrorGrace));
      open.insert(std::move(key));
    };
    auto text = [](const std::vector<MirroredShard>* v, size_t i) {
      if (v == nullptr || i >= v->size()) return std::string("nothing");
      const MirroredShard& s = (*v)[i];
      return fmt::format("shard {} over {} epoch {} seq {}", s.shard_id, s.range.log_form(), s.epoch, s.seq);
    };
    std::set<std::pair<int64_t, int64_t>> keys;
    for (const auto& [k, v] : snap.maps) keys.insert(k);
    for (const auto& [k, v] : snap.mirrored) keys.insert(k);
    for (const auto& key : keys) {
      auto m = snap.maps.find(key);
      auto r = snap.mirrored.find(key);
      const std::vector<MirroredShard>* mapped = m == snap.maps.end() ? nullptr : &m->second;
      const std::vector<MirroredShard>* held = r == snap.mirrored.end() ? nullptr : &r->second;
      if (mapped != nullptr && held != nullptr && *mapped == *held) continue;
      // The removal of an index's last shard leaves its descriptions behind.
      if (mapped == nullptr && held != nullptr && held->empty()) continue;
      size_t i = 0;
      while (mapped != nullptr && held != nullptr && i < mapped->size() && i < held->size() &&
             (*mapped)[i] == (*held)[i])
        ++i;
      breach(
          fmt::format("index {}:{}", key.first, key.second),
          fmt::format("the mirror of index (table {}, index {}) {}: the shard maps hold {} where it holds {}",
                      key.first, key.second,
                      held == nullptr     ? "is missing"
                      : mapped == nullptr ? "outlives the index"
                                          : "differs",
                      text(mapped, i), text(held, i)));
    }
    for (const std::string& addr : snap.unregistered)
      breach("reader " + addr, fmt::format("a placement names reader {}, which is not registered", addr));
    std::erase_if(mirror_breach, [&](const auto& kv) { return !open.contains(kv.first); });
  }

  void check_gauges(const Snapshot& snap) {
    size_t shards = snap.shard_count;
    auto expect = [&](std::string_view name, int64_t gauge, int64_t recount) {
      if (gauge != recount) fail(fmt::format("gauge {} reads {}, a recount finds {}", name, gauge, recount));
    };
    if (snap.consistent) {
      expect("nusk_meta_shard_count{type=total}",
             meta::metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).get(), int64_t(shards));
      expect("shard_count()", int64_t(fx.core->shard_task_mgr().shard_count().load()), int64_t(shards));
    }
    expect("nusk_meta_index_count{type=total}",
           meta::metrics::INDEX_COUNT_GAUGE_VEC->with_label_values({"total"}).get(),
           int64_t(snap.index_count));
    expect("nusk_meta_reader_shard_count", meta::metrics::READER_SHARD_COUNT_GAUGE->get(),
           snap.mirror.shards + snap.retired_moved.shards);
    expect("nusk_meta_shard_cache_allocate_count", meta::metrics::SHARD_CACHE_ALLOCATE_COUNTER->get(),
           snap.mirror.allocs + snap.retired_moved.allocs);
    // The reader gauge is set at each heartbeat and cleanup from the
    // readers active then: it may lag readers that expired since.
    int64_t rg = meta::metrics::SHARD_CACHE_READER_COUNT_GAUGE->get();
    if (rg < int64_t(snap.readers_active) - 1 || rg > int64_t(readers.size()))
      fail(fmt::format("gauge nusk_meta_shard_cache_reader_count reads {}, {} readers are active", rg,
                       snap.readers_active));
  }

  // --- the run ----------------------------------------------------------------

  std::vector<std::string> run() {
    auto started = std::chrono::steady_clock::now();
    if (std::getenv("NUSK_LOG") != nullptr) {
      log::set_filter(std::getenv("NUSK_LOG"));
    } else {
      log::set_filter("off,nusk::meta::writer::shard_event_pubsub=error");
      lag_log.emplace();
    }
    reset_process_gauges();
    seed_cluster();
    start_core();
    counts.setup_secs = since(started);
    const uint64_t total = uint64_t(params.minutes) * 60;
    const uint64_t leader_change_at = total / 2 / 60 * 60 + 15;
    // A phase without any registered worker in the first half, and a
    // DropIndex while appends split and the patrol merges, in the second.
    const uint64_t workerless_at = total / 6 / 60 * 60 + 40;
    const uint64_t drop_at = total * 2 / 3 / 60 * 60 + 20;
    for (now_sec = 0; now_sec < total && failures.empty(); ++now_sec) {
      // The created indexes, one every minute and a half from the second
      // minute on, none while no worker can take a first shard.
      if (now_sec >= 70 && (now_sec - 70) % 90 == 0 && now_sec >= workerless_until &&
          indexes.size() < params.indexes + params.indexes_created)
        new_index();
      if (now_sec == workerless_at) all_workers_down();
      if (now_sec == drop_at) spawn(drop_first_index());
      if (now_sec == leader_change_at) {
        // A worker with an import build under way dies with the first
        // instance: the second never hears from it.
        for (auto& w : workers) {
          if (!w.alive || w.imports.empty()) continue;
          kill(w);
          w.back_at = now_sec + worker_down_secs() + 3 * 60;
          break;
        }
        auto t = std::chrono::steady_clock::now();
        change_leader();
        counts.setup_secs += since(t);
      }
      step();
      fx.loop.advance(kStep, kStep);
      take_calls();
      if (now_sec % 60 == 59) check();
    }
    // The last check over everything, after the calls still running end.
    if (failures.empty()) {
      for (int i = 0; i < 120 && in_flight > 0; ++i) {
        fx.loop.advance(kStep, kStep);
        take_calls();
      }
      for (auto& [id, m] : model) m.epoch = UINT64_MAX;  // every manifest read again
      check();
    }
    for (const auto& [x, reads] : take_snapshot().indexes) counts.shards_at_end += reads.size();
    counts.indexes_at_end = indexes.size();
    count_lost_answers();
    retired.reset();
    fx.shutdown();
    counts.run_secs = since(started);
    // Whatever the stopped core left waiting on the manual time is woken.
    for (int i = 0; i < 10000 && fx.time->waiters() > 0; ++i) {
      fx.time->advance_to_next();
      fx.loop.settle();
    }
    return failures;
  }
};

ClusterSim::ClusterSim(SimParams params) : impl_(std::make_unique<Impl>(params, counts_)) {}
ClusterSim::~ClusterSim() = default;

std::vector<std::string> ClusterSim::run() { return impl_->run(); }

}  // namespace nusk::sim
