// The cluster simulator's import phase in which a dispatcher dies for good:
// two service instances (their worker node managers and import job managers)
// over one in-memory store on the manual time, simulated workers that build
// what they are handed, report it, restart at their address forgetting their
// builds, or die. The instance without the leader term hands out tasks and
// then dies, its tasks still with workers; the one holding the term follows
// them. Checked: every job ends, and no partition is built twice (no task
// goes to a worker while another one still builds it). NUSK_SIM_SEED replays
// a failed run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "components/nusk_service_discovery/election/fake_leadership.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/importer/import_task_mgr.hpp"
#include "src/meta/importer/testing.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"
#include "src/testing/fake_nodes.hpp"

namespace nusk::sim {
namespace {

using namespace std::chrono_literals;
using meta::importer::ImportTaskMgr;
using meta::writer::worker_node_mgr::WorkerNodeMgr;

// One service instance: its worker registry and its import job manager.
struct Instance {
  std::string addr;
  std::shared_ptr<WorkerNodeMgr> workers;
  std::optional<ImportTaskMgr> imports;
  bool alive = true;
};

struct SimWorker {
  std::string addr;
  bool alive = true;
  // Task id -> the second its build ends.
  std::map<uint64_t, int64_t> builds;
};

TEST(ClusterSim, ImportJobsEndWhenTheirDispatcherDiesForGood) {
  const char* env = std::getenv("NUSK_SIM_SEED");
  const uint64_t seed = env ? std::strtoull(env, nullptr, 10) : std::random_device{}();
  std::cout << "import takeover: seed=" << seed << std::endl;
  std::mt19937_64 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };

  log::CaptureSink sink;
  auto time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop{time};
  auto store = meta::importer::testing::mem_store(time);
  auto fakes = std::make_shared<nusk::testing::FakeWorkerClientFactory>(time);
  config::MetaServiceConfig config = meta::importer::testing::config();
  config.worker_node.worker_node_down_timeout = config::ReadableDuration::from_secs(30);

  // A hands out tasks and dies; B holds the term.
  std::vector<Instance> instances(2);
  std::vector<rt::Receiver<meta::writer::shard_task::ShardTask>> shard_rxs;
  for (size_t i = 0; i < instances.size(); ++i) {
    Instance& in = instances[i];
    in.addr = i == 0 ? "http://meta-a:8500" : "http://meta-b:8500";
    auto [stx, srx] = rt::unbounded_channel<meta::writer::shard_task::ShardTask>();
    shard_rxs.push_back(std::move(srx));
    auto [tx, rx] = rt::unbounded_channel<meta::writer::worker_node_task::WorkerNodeTask>();
    in.workers = WorkerNodeMgr::create(
        stx, tx, std::move(rx), config,
        meta::writer::worker_node_meta::WorkerNodeDeps{loop.executor(), time, fakes, {3, 1s}});
    auto leadership = std::make_shared<service_discovery::election::FakeLeadership>();
    if (i == 0) leadership->term.reset();
    ImportTaskMgr::Dispatcher d{in.addr, 30s, leadership};
    in.imports.emplace(ImportTaskMgr::create(loop.executor(), time, store, in.workers->task_sender(), d));
    in.workers->set_worker_removed_hook(in.imports->worker_removed_hook());
  }
  loop.settle();

  std::vector<SimWorker> workers;
  for (int i = 0; i < 6; ++i)
    workers.push_back(SimWorker{fmt::format("http://10.0.0.{}:7000", i + 1), true, {}});

  // The source of each task, as the worker lists it.
  std::map<uint64_t, grpc::ImportWriteStatus> listed_as;
  std::vector<uint64_t> jobs;
  const int n_jobs = 4, n_parts = 6;
  for (int j = 0; j < n_jobs; ++j) {
    std::string zt = fmt::format("zt-{}", j);
    Result<uint64_t> id = loop.run(store->create_or_get_import_job({zt, 7, {1, 2}, 0}));
    ASSERT_TRUE(id);
    jobs.push_back(*id);
    for (int p = 0; p < n_parts; ++p) {
      import::TaskParams tp;
      tp.start_key = fmt::format("{:02x}", p * 16);
      tp.location = fmt::format("s3://bkt/pre/t_7/i_all/import/{}/part-{}?access-key=AK", *id, p);
      ASSERT_TRUE(loop.run(store->add_import_task(zt, tp)));
    }
    ASSERT_TRUE(loop.run(store->finish_import_job_upload(zt)));
  }

  std::vector<std::string> failures;
  // Task id -> the worker that builds it now.
  std::map<uint64_t, std::string> building;
  size_t writes_seen = 0, builds_reported = 0, restarts = 0, deaths = 0;
  const int64_t a_dies_at = 40 + int64_t(rng() % 60);
  for (int64_t now = 0; now < 1800; now += 5) {
    // ImportWrites the workers received since the last step.
    for (SimWorker& w : workers) {
      for (grpc::ImportWriteRequest& q : fakes->node(w.addr)->import_write_calls.take_requests()) {
        ++writes_seen;
        if (!w.alive) continue;  // a dead worker builds nothing
        auto other = building.find(q.task_id);
        if (other != building.end())
          failures.push_back(fmt::format("t={} task {} handed to {} while {} builds it", now, q.task_id,
                                         w.addr, other->second));
        building[q.task_id] = w.addr;
        w.builds[q.task_id] = now + 30 + int64_t(rng() % 240);
        listed_as[q.task_id] = grpc::ImportWriteStatus{q.table_id, q.index_id, q.storage_uri};
      }
    }
    if (now == a_dies_at) {
      // A dies: its loops end, nothing of its hand-overs is given back.
      Instance& a = instances[0];
      a.workers->stop();
      loop.settle();
      loop.run(a.imports->stop());
      a.alive = false;
    }
    for (SimWorker& w : workers) {
      if (!w.alive) continue;
      // Builds that end are reported to a live instance.
      for (auto it = w.builds.begin(); it != w.builds.end();) {
        if (it->second > now) {
          ++it;
          continue;
        }
        uint64_t task_id = it->first;
        ASSERT_TRUE(loop.run(store->import_task_build_success(task_id)));
        for (Instance& in : instances)
          if (in.alive) in.imports->import_task_ended(task_id);
        building.erase(task_id);
        ++builds_reported;
        it = w.builds.erase(it);
      }
      if (now % 10 == 0) {
        if (chance(0.02)) {
          // Restarts at its address and forgets its builds.
          for (const auto& [task_id, end] : w.builds) building.erase(task_id);
          w.builds.clear();
          ++restarts;
        } else if (chance(0.003) && deaths < 2) {
          for (const auto& [task_id, end] : w.builds) building.erase(task_id);
          w.builds.clear();
          w.alive = false;
          ++deaths;
          continue;
        }
        std::vector<grpc::ImportWriteStatus> writes;
        for (const auto& [task_id, end] : w.builds) writes.push_back(listed_as[task_id]);
        for (Instance& in : instances) {
          if (!in.alive) continue;
          grpc::WorkerNodeHeartbeatRequest req;
          req.addr = w.addr;
          req.status = grpc::WorkerNodeStatus{0.5, 1};
          auto r = loop.run(in.workers->report_worker_node_status(std::move(req)));
          if (r && r->status == 0) in.imports->worker_heartbeat(w.addr, writes);
        }
      }
    }
    loop.advance(5s, 100ms);
  }
  for (uint64_t id : jobs) {
    auto row = store->job(id);
    if (!row || row->status != "finished")
      failures.push_back(fmt::format("job {} is {}", id, row ? row->status : std::string("gone")));
  }
  size_t followed = 0;
  for (const auto& m : sink.messages(meta::importer::kTarget))
    followed += m.find("is followed by this instance") != std::string::npos ||
                m.find("has not reached a worker node since the last look") != std::string::npos;
  std::cout << "import takeover: a died at " << a_dies_at << " s, writes=" << writes_seen
            << " builds=" << builds_reported << " restarts=" << restarts << " deaths=" << deaths
            << " followed=" << followed << std::endl;
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(builds_reported, size_t(n_jobs * n_parts * 2));
  // The run did what it is for: the term holder followed tasks of the dead one.
  EXPECT_GT(followed, 0u);

  for (Instance& in : instances) {
    if (!in.alive) continue;
    in.workers->stop();
    loop.settle();
    loop.run(in.imports->stop());
  }
  loop.settle();
}

}  // namespace
}  // namespace nusk::sim
