#pragma once
// A simulated cluster around the real service core: simulated worker nodes
// (heartbeats, delta and base appends, compactions run and finished, deaths
// and restarts), simulated reader nodes (heartbeats, warm-ups, deaths) and a
// leader change, on the manual time and the in-memory store, all on one
// thread so that one seed replays one run.
//
// After every simulated minute the cluster is checked against what the
// service promises:
// - every shard of an index has exactly one writer: a registered worker that
//   has the shard on its schedule, and no other worker has it; a shard whose
//   writer went away may be without one until it is rescheduled (a bound);
//   a shard with no writer, or one that is not registered, gets a registered
//   one within two minutes once any worker is registered (for a while in the
//   run every worker is down);
// - once the index dropped during the run has been answered for, none of its
//   rows, schedule entries, in-memory index, patrol entries or mirror shards
//   remain;
// - every compaction recorded on a shard runs on the worker it names, or it
//   is given up within the loss bound;
// - every acknowledged append is in each manifest its handles reach (by
//   itself or inside the output of a compaction), and no manifest holds one
//   twice;
// - the shard, index, reader-cache and allocation gauges equal a recount;
// - the reader side's mirror holds what the shard maps hold (every index,
//   and of each shard its id, range, epoch and seq), also after the lag
//   episodes in which slow warm-ups hold the "read_cache" subscriber up past
//   the event ring and an index is dropped, and no placement names a reader
//   that is not registered (a difference may last a bound, not for good).
// - no worker proxy has more calls waiting than its bound (some workers
//   heartbeat but cannot be called);
// - with answers of writes lost (lose_answers), the shard maps hold the
//   stored indexes and rows (id, epoch, seq), a bound after, and every
//   caller's repeat of a call answered with an error is answered 0 (an index
//   created or dropped, an import opened, a partition or an upload or build
//   reported) without a second effect (no partition's task twice);
// - no import task is built twice (some workers answer ImportWrite only
//   after the call's deadline), no task of a failed import job is handed out,
//   and every import job whose tasks have all ended reaches a final state
//   (some uploads fail, some builds fail), also when workers restart at their
//   address before they are removed and forget their builds.

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/meta/service/testing.hpp"

namespace nusk::sim {

struct SimParams {
  uint64_t seed = 20261216;
  uint32_t workers = 1000;
  uint32_t readers = 200;
  uint32_t shards = 100000;
  uint32_t indexes = 100;
  // Simulated minutes. At full scale a simulated minute costs one to three
  // seconds of one core, so the default run is half an hour (the leader
  // changes after a quarter of an hour); NUSK_SIM_MINUTES=180 runs three
  // hours.
  uint32_t minutes = 30;
  // Delta appends per simulated second over the whole cluster; 0: one per
  // shard an hour.
  uint32_t appends_per_sec = 0;
  // A worker is dropped after three missed heartbeats, a reader expires
  // after three.
  uint32_t worker_heartbeat_secs = 30;
  uint32_t reader_heartbeat_secs = 30;
  // Multiplies the rates of worker and reader deaths and of lost compactions.
  uint32_t churn = 1;
  // Workers with import builds under way restart at their address within
  // the down time-out (they are never removed) and forget those builds;
  // NUSK_SIM_QUICK_RESTARTS=1 turns it on for the default run.
  bool quick_restarts = false;
  // The store loses the answer of these writes after committing them
  // ("COMMIT outcome unknown"), now and then, one of each kind at a time;
  // every check then also compares the shard maps with the stored rows: a
  // shard or an index may differ for one check, not for two in a row. The
  // simulated callers repeat a call answered with an error a few times.
  std::vector<meta::store::StoreOp> lose_answers;
  // Indexes made by CreateIndex during the run (for its first-shard writes).
  uint32_t indexes_created = 0;

  // NUSK_SIM_SEED, NUSK_SIM_WORKERS, NUSK_SIM_READERS, NUSK_SIM_SHARDS,
  // NUSK_SIM_INDEXES, NUSK_SIM_MINUTES, NUSK_SIM_APPENDS_PER_SEC,
  // NUSK_SIM_WORKER_HEARTBEAT_SECS, NUSK_SIM_READER_HEARTBEAT_SECS,
  // NUSK_SIM_CHURN override the defaults.
  static SimParams from_env();
  std::string describe() const;
};

// What a run did, for the report line.
struct SimCounts {
  uint64_t heartbeats = 0, reader_heartbeats = 0;
  uint64_t appends_acked = 0, appends_refused = 0, base_appends_acked = 0, base_appends_refused = 0;
  uint64_t compactions_started = 0, compactions_applied = 0, compactions_refused = 0, compactions_lost = 0;
  uint64_t worker_deaths = 0, reader_deaths = 0, cache_queries = 0;
  uint64_t checks = 0, shards_verified = 0;
  uint64_t shards_at_end = 0, indexes_at_end = 0;
  uint64_t splits_seen = 0, merges_seen = 0;  // shards that appeared beside vanished ones
  uint64_t lag_episodes = 0, resyncs = 0, indexes_dropped = 0, mirror_checks = 0;
  uint64_t import_jobs = 0, import_uploads_failed = 0, import_writes = 0, import_writes_late = 0;
  uint64_t import_builds = 0, import_builds_failed = 0, import_jobs_ended = 0;
  uint64_t quick_restarts = 0, import_builds_forgotten = 0;
  uint64_t answers_lost = 0;  // writes whose answer was lost
  uint64_t repeats = 0;       // calls repeated by their caller after an error
  uint64_t indexes_created = 0;
  std::map<meta::store::StoreOp, uint64_t> answers_lost_of;
  double setup_secs = 0, check_secs = 0, run_secs = 0;  // wall time
  std::string describe() const;
  std::string lost_of_text() const;
};

class ClusterSim {
 public:
  explicit ClusterSim(SimParams params);
  ~ClusterSim();

  // Runs the whole simulation; the failures found (each with the seed and
  // the step), empty when every check held.
  std::vector<std::string> run();
  const SimCounts& counts() const { return counts_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  SimCounts counts_;
};

}  // namespace nusk::sim
