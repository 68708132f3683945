// The cluster simulator on a small cluster whose store loses the answers of
// split and merge writes after committing them, now and then, with a fixed
// seed: a bound after each, the shard maps hold exactly the stored rows and
// every shard is on its writer's schedule, and every acknowledged append is
// in its manifests (see cluster_sim.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "tests/sim/cluster_sim.hpp"

namespace nusk::sim {
namespace {

TEST(ClusterSimLostAnswers, MapsFollowTheStoreAfterLostSplitAndMergeAnswers) {
  SimParams params = SimParams::from_env();
  params.seed = 20261217;
  params.workers = std::min<uint32_t>(params.workers, 20);
  params.readers = std::min<uint32_t>(params.readers, 10);
  params.shards = std::min<uint32_t>(params.shards, 200);
  params.indexes = std::min<uint32_t>(params.indexes, 5);
  params.minutes = std::min<uint32_t>(params.minutes, 20);
  params.appends_per_sec = 20;
  params.lose_split_merge_answers = true;
  std::cout << "cluster simulation: " << params.describe() << std::endl;
  ClusterSim sim(params);
  std::vector<std::string> failures = sim.run();
  std::cout << "cluster simulation: " << sim.counts().describe() << std::endl;
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(sim.counts().answers_lost, 0u);
  EXPECT_GT(sim.counts().splits_seen + sim.counts().merges_seen, 0u);
  EXPECT_GT(sim.counts().checks, 0u);
}

}  // namespace
}  // namespace nusk::sim
