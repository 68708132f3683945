// The cluster simulator on a small cluster whose store loses the answers of
// writes after committing them, now and then, with a fixed seed per kind of
// write: a bound after each, the shard maps hold exactly the stored indexes
// and rows and every shard is on its writer's schedule, every acknowledged
// append is in its manifests, and every call its caller repeats after an
// error is answered 0 by a repeat without a second effect (see
// cluster_sim.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "tests/sim/cluster_sim.hpp"

namespace nusk::sim {
namespace {

using meta::store::StoreOp;

SimParams small_cluster(uint64_t seed) {
  SimParams params = SimParams::from_env();
  // NUSK_SIM_SEED replays a failed run.
  if (std::getenv("NUSK_SIM_SEED") == nullptr) params.seed = seed;
  params.workers = std::min<uint32_t>(params.workers, 20);
  params.readers = std::min<uint32_t>(params.readers, 10);
  params.shards = std::min<uint32_t>(params.shards, 200);
  params.indexes = std::min<uint32_t>(params.indexes, 5);
  params.minutes = std::min<uint32_t>(params.minutes, 20);
  params.appends_per_sec = 20;
  return params;
}

SimCounts run_sim(const SimParams& params) {
  std::cout << "cluster simulation: " << params.describe() << std::endl;
  auto started = std::chrono::steady_clock::now();
  ClusterSim sim(params);
  std::vector<std::string> failures = sim.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "cluster simulation: " << sim.counts().describe() << ", wall " << secs << " s" << std::endl;
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(sim.counts().checks, 0u);
  return sim.counts();
}

TEST(ClusterSimLostAnswers, MapsFollowTheStoreAfterLostSplitAndMergeAnswers) {
  SimParams params = small_cluster(20261217);
  params.lose_answers = {StoreOp::split_shards, StoreOp::merge_shards};
  SimCounts counts = run_sim(params);
  EXPECT_GT(counts.answers_lost, 0u);
  EXPECT_GT(counts.splits_seen + counts.merges_seen, 0u);
}

// One run per kind of write, each with its seed; `must_lose` are the writes
// each run did lose an answer of (the others the run may never make).
TEST(ClusterSimLostAnswers, EveryWriteKindFollowsTheStoreAndRepeatsFindTheirEffect) {
  struct Case {
    const char* name;
    uint64_t seed;
    std::vector<StoreOp> lose;
    std::vector<StoreOp> must_lose;
    uint32_t indexes_created;
  } cases[] = {
      {"index writes",
       20261218,
       {StoreOp::init_index, StoreOp::init_first_shard, StoreOp::remove_shard, StoreOp::drop_index},
       {StoreOp::init_index, StoreOp::init_first_shard, StoreOp::remove_shard, StoreOp::drop_index},
       4},
      {"shard updates, splits and merges",
       20261220,
       {StoreOp::update_shard, StoreOp::split_shards, StoreOp::merge_shards},
       {StoreOp::update_shard, StoreOp::split_shards},
       0},
      {"import writes",
       20261219,
       {StoreOp::create_or_get_import_job, StoreOp::add_import_task, StoreOp::finish_import_job_upload,
        StoreOp::fail_import_job_upload, StoreOp::next_import_task, StoreOp::set_import_task_worker,
        StoreOp::set_import_task_accepted, StoreOp::import_task_build_success,
        StoreOp::import_task_build_fail, StoreOp::return_import_task, StoreOp::finish_import_job,
        StoreOp::fail_import_job},
       {StoreOp::create_or_get_import_job, StoreOp::add_import_task, StoreOp::next_import_task,
        StoreOp::set_import_task_worker, StoreOp::import_task_build_success, StoreOp::finish_import_job},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimParams params = small_cluster(c.seed);
    params.lose_answers = c.lose;
    params.indexes_created = c.indexes_created;
    SimCounts counts = run_sim(params);
    for (StoreOp op : c.must_lose) EXPECT_GT(counts.answers_lost_of[op], 0u) << meta::store::op_name(op);
    EXPECT_EQ(counts.indexes_created, c.indexes_created);
    EXPECT_GT(counts.import_jobs_ended, 0u);
  }
}

}  // namespace
}  // namespace nusk::sim
