#pragma once
// A phase of two service instances over one store: one holds the
// leader term, the other does not; both get the workers' heartbeats, the
// workers follow the leader and send it their appends. The database side
// sends CreateIndex and DropIndex of a dozen indexes to either instance, with
// short deadlines on a store that answers slowly at times, and sends a call
// again (to either) when its deadline passes or it fails, while the first
// one still runs; now and then it sends both calls of one index at once. All
// on one thread, the manual time and the in-memory store, so that one seed
// replays one run.
//
// Checked throughout: no index has two shard rows over overlapping ranges.
// Checked whenever an index's calls have all ended: after an acknowledged
// CreateIndex the index row is stored and its shard rows cover the table's
// key space exactly once; after an acknowledged DropIndex no row of the index
// remains. At the end: every acknowledged append is in exactly one manifest
// of its index's rows (unless the index was dropped since).
//
// With `lost_answers`, that share of the first shard writes commits and then
// answers "COMMIT outcome unknown"; after a CreateIndex the leader
// acknowledged, its map of the index then equals the store's rows within a
// bound, and every row is on a worker's schedule.
//
// With `kills` and `stalls`, failovers are spread over the phase. A kill
// ends the leader at once: its calls under way are dropped (no answer
// reaches anyone, none of its store or worker calls lands after it), its
// memory is gone; the standby wins a new term once the lease has run out,
// and a fresh instance starts as the standby later. A stall of etcd past
// the lease has the leader lose its term and nobody win one for a while;
// then either instance wins a new one. Workers beat to both instances or
// only to the one they take for the leader (`beat_to_both`), and follow
// that one's answers (a worker takes an AddShard from either). Checked
// besides, in every phase: no heartbeat answer of either instance tells a
// worker to drop a shard that the store holds on it under a stored index
// row. After each term won, within a bound, the winner's map of every index
// whose calls have ended equals the store (index, shard ids, ranges and
// epochs; an index removed at the other instance since may still be mapped)
// and every stored shard is held by a worker; at the end, two patrol rounds
// later at most, the same with no index left over.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nusk::sim {

struct ChurnParams {
  uint64_t seed = 37;
  uint32_t tables = 12;
  uint32_t workers = 16;
  uint32_t minutes = 10;  // simulated
  // The share of first shard writes whose answer is lost after the commit.
  double lost_answers = 0;
  // Kills of the leader and stalls of etcd past the lease, spread over the
  // phase.
  uint32_t kills = 0, stalls = 0;
  // The first this many indexes are created once and kept (no DropIndex).
  uint32_t steady = 0;
  // The share of the workers that beat to both instances; the others beat
  // only to the one they take for the leader.
  double beat_to_both = 1;
  // NUSK_SIM_SEED, NUSK_SIM_CHURN_TABLES, NUSK_SIM_CHURN_WORKERS and
  // NUSK_SIM_CHURN_MINUTES override the defaults.
  static ChurnParams from_env();
  std::string describe() const;
};

struct ChurnCounts {
  uint64_t creates = 0, drops = 0, both_at_once = 0;  // intents of the database side
  uint64_t calls = 0, deadlines_passed = 0, refused = 0, acked = 0;
  uint64_t to_follower = 0, acked_by_follower = 0;
  uint64_t appends_acked = 0, appends_refused = 0;
  uint64_t checks = 0, overlap_checks = 0, max_shards = 0;
  uint64_t lost_answers = 0, map_checks = 0;
  uint64_t kills = 0, stalls = 0, terms_won = 0, restarts = 0;
  // Calls and heartbeats whose answer a kill dropped; workers beating to
  // one instance.
  uint64_t dropped_by_kill = 0, beating_to_one = 0;
  // Shard ids heartbeat answers listed to drop, and those of them the store
  // holds on another worker.
  uint64_t to_remove_seen = 0, moved_away = 0;
  // Map checks after a term won: held, and the indexes found equal to the
  // store in them.
  uint64_t failover_checks = 0, indexes_matched = 0;
  // Indexes removed at the other instance after a term was won and still
  // mapped by the winner when it was compared.
  uint64_t unnoticed_removals = 0;
  std::string describe() const;
};

class IndexChurnSim {
 public:
  explicit IndexChurnSim(ChurnParams params);
  ~IndexChurnSim();

  // The whole phase; the failures found, each with the seed, empty when
  // every check held.
  std::vector<std::string> run();
  const ChurnCounts& counts() const { return counts_; }

 private:
  struct Impl;
  ChurnCounts counts_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nusk::sim
