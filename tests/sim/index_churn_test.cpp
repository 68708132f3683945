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

}  // namespace
}  // namespace nusk::sim
