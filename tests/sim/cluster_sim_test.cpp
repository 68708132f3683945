// The cluster simulator at the scale users run the service: a thousand
// workers, two hundred readers and a hundred thousand shards, checked every
// simulated minute (see cluster_sim.hpp). NUSK_SIM_SEED replays a failed
// run; the other NUSK_SIM_* variables change its size and length (smaller
// for a quick local run, NUSK_SIM_MINUTES=180 for three simulated hours).

#include "tests/sim/cluster_sim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>

namespace nusk::sim {
namespace {

TEST(ClusterSim, InvariantsHoldThroughFaultsAndALeaderChange) {
  SimParams params = SimParams::from_env();
  std::cout << "cluster simulation: " << params.describe() << std::endl;
  auto started = std::chrono::steady_clock::now();
  ClusterSim sim(params);
  std::vector<std::string> failures = sim.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "cluster simulation: " << sim.counts().describe() << ", wall " << secs << " s" << std::endl;
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // A run that did nothing proves nothing.
  EXPECT_GT(sim.counts().appends_acked, 0u);
  EXPECT_GT(sim.counts().compactions_applied, 0u);
  EXPECT_GT(sim.counts().checks, 0u);
  // The lag episodes did hold the reader side's subscriber up past the ring.
  if (sim.counts().lag_episodes > 0) {
    EXPECT_GT(sim.counts().resyncs, 0u);
  }
}

// Workers that restart at their address before they are removed and forget
// the import builds they had: every job whose tasks have all ended still
// reaches a final state within its bound (a smaller cluster with more
// imports per worker, so that restarts meet builds often).
TEST(ClusterSim, ImportJobsEndWhenWorkersRestartWithinTheDownTimeout) {
  SimParams params = SimParams::from_env();
  params.workers = std::min<uint32_t>(params.workers, 20);
  params.readers = std::min<uint32_t>(params.readers, 10);
  params.shards = std::min<uint32_t>(params.shards, 400);
  params.indexes = std::min<uint32_t>(params.indexes, 10);
  params.appends_per_sec = std::max<uint32_t>(1, params.shards / 3600);
  params.quick_restarts = true;
  std::cout << "cluster simulation: " << params.describe() << std::endl;
  ClusterSim sim(params);
  std::vector<std::string> failures = sim.run();
  std::cout << "cluster simulation: " << sim.counts().describe() << std::endl;
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(sim.counts().quick_restarts, 0u);
  EXPECT_GT(sim.counts().import_builds_forgotten, 0u);
  EXPECT_GT(sim.counts().import_jobs_ended, 0u);
}

}  // namespace
}  // namespace nusk::sim
