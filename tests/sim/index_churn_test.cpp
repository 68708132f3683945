// The cluster simulator's phase of two service instances over one store
// (see index_churn.hpp). NUSK_SIM_SEED replays a failed run; the
// NUSK_SIM_CHURN_* variables change its size and length.

#include "tests/sim/index_churn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace nusk::sim {
namespace {

TEST(ClusterSim, TwoInstancesOverOneStoreKeepEveryIndexWholeOrGone) {
  ChurnParams params = ChurnParams::from_env();
  std::cout << "index churn: " << params.describe() << std::endl;
  auto started = std::chrono::steady_clock::now();
  IndexChurnSim sim(params);
  std::vector<std::string> failures = sim.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "index churn: " << sim.counts().describe() << ", wall " << secs << " s" << std::endl;
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // The phase did what it is for: calls outlived their deadlines and were
  // sent again, reached the instance without the term, and both instances
  // acknowledged some; appends were acknowledged and shards split.
  const ChurnCounts& c = sim.counts();
  EXPECT_GT(c.deadlines_passed, 0u);
  EXPECT_GT(c.to_follower, 0u);
  EXPECT_GT(c.acked_by_follower, 0u);
  EXPECT_GT(c.both_at_once, 0u);
  EXPECT_GT(c.appends_acked, 0u);
  EXPECT_GT(c.max_shards, 1u);
}

// The same with a share of the first shard writes losing their answer after
// the commit, on a seed of its own: a creation the leader acknowledged leaves
// its map equal to the store and every shard on a worker's schedule.
TEST(ClusterSim, LostFirstShardAnswersLeaveTheMapEqualToTheStore) {
  ChurnParams params = ChurnParams::from_env();
  if (!std::getenv("NUSK_SIM_SEED")) params.seed = 41;
  if (!std::getenv("NUSK_SIM_CHURN_MINUTES")) params.minutes = 5;
  params.lost_answers = 0.3;
  std::cout << "index churn, lost answers: " << params.describe() << std::endl;
  IndexChurnSim sim(params);
  std::vector<std::string> failures = sim.run();
  std::cout << "index churn, lost answers: " << sim.counts().describe() << std::endl;
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(sim.counts().lost_answers, 0u);
  EXPECT_GT(sim.counts().map_checks, 0u);
}

// Failovers in the churn: kills of the leader and stalls of etcd past the
// lease, with the workers beating to both instances, to the leader they know
// or some to each. Each case has a seed of its own; those named after a fault
// replay the run that found it.
struct FailoverCase {
  const char* name;
  uint64_t seed;
  uint32_t kills, stalls;
  double beat_to_both;
  uint32_t steady;  // indexes kept throughout, which split under the appends
};

class Failover : public ::testing::TestWithParam<FailoverCase> {};

TEST_P(Failover, TheNewLeaderFollowsTheStoreAndNoWorkerDropsAStoredShard) {
  const FailoverCase& fc = GetParam();
  ChurnParams params = ChurnParams::from_env();
  if (!std::getenv("NUSK_SIM_SEED")) params.seed = fc.seed;
  if (!std::getenv("NUSK_SIM_CHURN_MINUTES")) params.minutes = 5;
  params.kills = fc.kills;
  params.stalls = fc.stalls;
  params.beat_to_both = fc.beat_to_both;
  params.steady = fc.steady;
  std::cout << "failover " << fc.name << ": " << params.describe() << std::endl;
  auto started = std::chrono::steady_clock::now();
  IndexChurnSim sim(params);
  std::vector<std::string> failures = sim.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "failover " << fc.name << ": " << sim.counts().describe() << ", wall " << secs << " s"
            << std::endl;
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // Each failover happened and was checked, calls reached the instance
  // without the term, and the workers were told to drop shards (of splits
  // and removals) while beating as the case says.
  const ChurnCounts& c = sim.counts();
  EXPECT_EQ(c.kills, fc.kills);
  EXPECT_EQ(c.stalls, fc.stalls);
  EXPECT_EQ(c.restarts, fc.kills);
  EXPECT_EQ(c.terms_won, fc.kills + fc.stalls);
  EXPECT_EQ(c.failover_checks, fc.kills + fc.stalls);
  EXPECT_GT(c.indexes_matched, 0u);
  EXPECT_GT(c.acked_by_follower, 0u);
  EXPECT_GT(c.to_remove_seen, 0u);
  EXPECT_GT(c.appends_acked, 0u);
  if (fc.beat_to_both < 1) EXPECT_GT(c.beating_to_one, 0u);
}

INSTANTIATE_TEST_SUITE_P(ClusterSim, Failover,
                         ::testing::Values(FailoverCase{"kills_beating_to_both", 43, 3, 0, 1.0, 4},
                                           FailoverCase{"kills_beating_to_one", 47, 3, 0, 0.0, 4},
                                           FailoverCase{"etcd_stalls", 53, 0, 3, 0.5, 4},
                                           FailoverCase{"kills_and_stalls", 59, 2, 2, 0.5, 4},
                                           // A standby whose registry timed out the workers
                                           // that beat only to the leader moved their shards.
                                           FailoverCase{"standby_moves_no_shard", 47, 3, 0, 0.0, 0},
                                           // The winner of a term timed out, at once, the
                                           // workers that had beaten only to the other
                                           // instance, and told them to drop what it had just
                                           // placed on them.
                                           FailoverCase{"winner_gives_workers_time", 1011, 3, 0, 0.0, 0},
                                           // A creation left unfinished at the standby went on
                                           // after the store was read again for a won term,
                                           // over the shards read, and answered -1 ever after.
                                           FailoverCase{"no_creation_goes_on_over_read_shards", 2055, 2, 2,
                                                        0.5, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nusk::sim
