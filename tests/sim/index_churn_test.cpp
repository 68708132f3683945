// The cluster simulator's phase of two service instances over one store
// (see index_churn.hpp). NUSK_SIM_SEED replays a failed run; the
// NUSK_SIM_CHURN_* variables change its size and length.

#include "tests/sim/index_churn.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace nusk::sim
