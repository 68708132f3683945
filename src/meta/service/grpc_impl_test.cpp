/*
 * Runs the gRPC handlers against a started core and checks the reply status, the error text and
 * the log lines together. Two table tests send their cases in order through one shared fixture, so
 * nodes, imports and log lines left by one case are still there for the next. The other tests
 * build a fresh fixture wherever they stop a manager, drop the index or wait for a worker.
 * Failures are provoked by telling the store to fail its next call of a chosen operation, and time
 * passes only when a test advances the loop.
 */
#include "src/meta/service/grpc_impl.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/meta/service/testing.hpp"

namespace nusk::meta::service {
namespace {

using store::StoreOp;
using testing::CoreFixture;
using Impl = MetaServiceGrpcImpl;

// A started core with one worker "http://10.0.0.1:1" and the index (1, 2) on it.
struct Started : CoreFixture {
  // The heartbeat comes before the create so that a worker is known when the index's shard needs a
  // holder; the delta cases rely on this worker holding it. The checks are EXPECTs because gtest's
  // ASSERT macros return from the function, which a constructor does not allow.
  Started() {
    Status st = run(core->start());
    EXPECT_TRUE(st) << st.error().chain();
    worker_heartbeat("http://10.0.0.1:1");
    EXPECT_EQ(create_index(1, 2).status, 0);
    loop.settle();
  }
  // The lookup goes by the exact start key of a shard. The default is the start of table 1
  // whatever table_id is, so asking for another table needs an explicit start.
  grpc::DebugGetShardManifestResponse manifest(int64_t table_id, int64_t index_id,
                                               std::string start = testing::table_start(1)) {
    grpc::DebugGetShardManifestRequest m;
    m.table_id = table_id;
    m.index_id = index_id;
    m.key_range = grpc::KeyRange{std::move(start), ""};
    return call(&Impl::debug_get_shard_manifest, m);
  }
  grpc::DropIndexResponse drop(int64_t table_id, int64_t index_id) {
    return call(&Impl::drop_index, grpc::DropIndexRequest{table_id, index_id});
  }
  // Searches all messages logged under the target since the fixture was built, not just those of
  // the current case. A part must therefore be specific enough that no earlier case could have
  // written it.
  bool logged_part(std::string_view target, std::string_view part) const {
    for (const std::string& m : log.messages(target))
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
};

// A common shape for replies of different types, so one table can check them all. Cases whose
// reply is not checked for a text leave it empty.
struct Outcome {
  int32_t status;
  std::string text;
};

// The reply status of every method that answers through its reply, with the
// text it carries and the log line it writes (under the server's target
// unless the case names another).
TEST(MetaServiceGrpcImpl, ReplyStatusTable) {
  struct Case {
    std::string name;
    std::function<Outcome(Started&)> call;
    int32_t status;
    // An empty prefix is a check too: the text must then be empty, except with status -1, where
    // the text is left unchecked.
    std::string text_prefix;  // of the reply's text, where it has one
    std::string log_part;     // a line that must be logged, when not empty
    std::string log_target = std::string(kServerTarget);
  };
  // Builds the case's function; with_status decides whether the request carries a node status,
  // whose absence the core reports as an error.
  auto reader = [](bool with_status) {
    return [with_status](Started& f) {
      grpc::ReaderNodeHeartbeatRequest r;
      r.addr = "http://10.0.1.1:1";
      r.sorvel_server_addr = "s1";
      if (with_status) r.status = grpc::ReaderNodeStatus{};
      auto resp = f.call(&Impl::reader_node_heartbeat, r);
      return Outcome{resp.status, resp.error_message};
    };
  };
  // Starts from a valid request for index 2 and lets edit spoil one part of it. With the default
  // table 1 an unedited request names the index the fixture has already created. The edit is
  // captured by value because the case runs after this lambda has returned.
  auto create = [](std::function<void(grpc::CreateIndexRequest&)> edit, int64_t table_id = 1) {
    return [edit, table_id](Started& f) {
      grpc::CreateIndexRequest req = CoreFixture::create_request(table_id, 2);
      edit(req);
      auto resp = f.call(&Impl::create_index, req);
      EXPECT_EQ(resp.extra_info, "");
      return Outcome{resp.status, resp.error_message};
    };
  };
  auto cache = [](int64_t table_id, int64_t index_id) {
    return [=](Started& f) {
      grpc::GetShardLocalCacheRequest q;
      q.table_id = table_id;
      q.index_id = index_id;
      return Outcome{f.call(&Impl::get_shard_local_cache_info, q).status, ""};
    };
  };
  auto manifest = [](int64_t index_id, std::string start) {
    return [=](Started& f) { return Outcome{f.manifest(1, index_id, start).status, ""}; };
  };
  std::vector<Case> cases = {
      {"worker heartbeat without status",
       [](Started& f) {
         // The false leaves the node status out of the heartbeat. The reply must then hand the
         // worker no work: both lists have to be empty.
         auto r = f.worker_heartbeat("http://10.0.0.2:1", false);
         EXPECT_TRUE(r.to_add.empty() && r.to_remove.empty());
         return Outcome{r.status, ""};
       },
       1, "", ""},
      {"worker heartbeat",
       [](Started& f) {
         return Outcome{f.worker_heartbeat("http://10.0.0.1:1").status, ""};
       },
       0, "", ""},
      {"worker heartbeat with an empty address",
       [](Started& f) {
         auto r = f.worker_heartbeat("");
         // The status alone would not show that the refusal came before the node was stored, so
         // the lookup checks that nothing was registered under the empty address.
         EXPECT_EQ(f.run(f.core->worker_node_mgr().get_worker_node("")), nullptr);
         return Outcome{r.status, ""};
       },
       1, "", "worker_node_heartbeat: refused addr=\"\": empty address"},
      {"worker heartbeat with a 1 MB address",
       [](Started& f) {
         // The zeros lengthen the port. The leading part has 16 characters and 1 << 20 is 1048576,
         // which gives the 1048592 bytes named in the expected log line, far over the limit of
         // 255.
         std::string big = "http://1.2.3.4:5" + std::string(1 << 20, '0');
         auto r = f.worker_heartbeat(big);
         EXPECT_EQ(f.run(f.core->worker_node_mgr().get_worker_node(big)), nullptr);
         return Outcome{r.status, ""};
       },
       1, "", "bytes): address of 1048592 bytes, more than 255"},
      {"worker heartbeat under a host name",
       [](Started& f) {
         // A host name is as good as an IP address. The node stays registered in the shared
         // fixture for the cases that follow.
         auto r = f.worker_heartbeat("http://worker-0.workers.svc:7003");
         EXPECT_NE(f.run(f.core->worker_node_mgr().get_worker_node("http://worker-0.workers.svc:7003")),
                   nullptr);
         return Outcome{r.status, ""};
       },
       0, "", ""},
      {"worker heartbeat without the scheme",
       [](Started& f) {
         auto r = f.worker_heartbeat("10.0.0.3:1");
         EXPECT_EQ(f.run(f.core->worker_node_mgr().get_worker_node("10.0.0.3:1")), nullptr);
         return Outcome{r.status, ""};
       },
       1, "", "worker_node_heartbeat: refused addr=\"10.0.0.3:1\": not an http://host:port address"},
      {"reader heartbeats under a host name and as host:port",
       [](Started& f) {
         // Covers a host name with the scheme, and an IP address and a host name without it. Each
         // reader must be active under the address exactly as it was sent.
         for (std::string addr : {"http://r1:4000", "127.0.0.1:4001", "reader-2.readers.svc:4002"}) {
           grpc::ReaderNodeHeartbeatRequest r;
           r.addr = addr;
           r.status = grpc::ReaderNodeStatus{};
           auto resp = f.call(&Impl::reader_node_heartbeat, r);
           EXPECT_EQ(resp.status, 0) << addr << ": " << resp.error_message;
           EXPECT_TRUE(f.run(f.core->reader_pool().is_reader_active(addr))) << addr;
         }
         // The three replies were checked inside the loop, so this fixed outcome just satisfies
         // the table.
         return Outcome{0, ""};
       },
       0, "", ""},
      {"reader heartbeat with another scheme",
       [](Started& f) {
         grpc::ReaderNodeHeartbeatRequest r;
         r.addr = "https://r1:4000";
         r.status = grpc::ReaderNodeStatus{};
         auto resp = f.call(&Impl::reader_node_heartbeat, r);
         // The https reader must not have entered the pool, in addition to getting status 1 and
         // the refusal text.
         EXPECT_FALSE(f.run(f.core->reader_pool().is_reader_active(r.addr)));
         return Outcome{resp.status, resp.error_message};
       },
       1, "refused node address: not a host:port or http://host:port address",
       "reader_node_heartbeat: refused addr=\"https://r1:4000\": not a host:port or http://host:port "
       "address"},
      {"reader heartbeat without status", reader(false), 1, "Missing reader node status",
       "reader_node_heartbeat: caught err=Missing reader node status"},
      {"reader heartbeat", reader(true), 0, "", ""},
      {"create without index_info", create([](auto& r) { r.index_info.reset(); }), 2,
       "create_index: failed to create index, invalid request CreateIndexRequest {", ""},
      {"create with an invalid table", create([](auto& r) { r.table_info->columns.clear(); }), 2,
       "Failed to create index, err=", ""},
      {"create an existing index", create([](auto&) {}), 0,
       "create_index: already created CreateIndexRequest {", ""},
      {"create when the store fails",
       [create](Started& f) {
         // Table 5 is used because (1, 2) already exists and would be answered as already created
         // with status 0. The failure is armed just before the call so that this create meets it.
         f.store->fail_next(StoreOp::init_index, Error("store is down"));
         return create([](auto&) {}, 5)(f);
       },
       -1, "", "create_index: caught err="},
      {"drop an unknown index",
       [](Started& f) {
         // Dropping an index that does not exist counts as done: status 0 and no text. The only
         // trace is a line from the shard task manager, hence the different log target in this
         // case.
         auto r = f.drop(7, 3);
         return Outcome{r.status, r.error_message};
       },
       0, "", "drop_index: can't find index (7, 3)", "nusk::meta::writer::shard_task_mgr"},
      {"cache info for table 0", cache(0, 2), 1, "", ""},
      {"cache info for an unknown index", cache(1, 9), 1, "", ""},
      {"cache info", cache(1, 2), 0, "", ""},
      {"manifest of an unknown index", manifest(9, ""), 12, "", ""},
      {"manifest at no shard's start", manifest(2, testing::table_start(1) + "x"), 11, "", ""},
      {"manifest of the key space's start", manifest(2, ""), 11, "", ""},
      {"manifest", manifest(2, testing::table_start(1)), 0, "", ""},
      {"manifest without key range",
       [](Started& f) {
         // key_range is left unset, which is an error with status 1. That differs from a range
         // that matches no shard, which gives 11.
         grpc::DebugGetShardManifestRequest m;
         m.table_id = 1;
         m.index_id = 2;
         return Outcome{f.call(&Impl::debug_get_shard_manifest, m).status, ""};
       },
       1, "", "debug_get_shard_manifest: caught err="},
  };
  // One fixture serves the whole table, so the order of the cases matters and a new case must not
  // remove the index (1, 2) that later ones read.
  Started f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = c.call(f);
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.text.starts_with(c.text_prefix)) << got.text;
    // Status -1 is exempt because its text comes from the caught error. The create that meets a
    // failing store would otherwise have to spell that text out.
    if (c.text_prefix.empty() && c.status != -1) {
      EXPECT_EQ(got.text, "");
    }
    if (!c.log_part.empty()) {
      EXPECT_TRUE(f.logged_part(c.log_target, c.log_part)) << c.log_part;
    }
  }
  // Refusals and plain answers write no caught-error line.
  size_t caught = 0;
  for (const std::string& m : f.log.messages(kServerTarget))
    if (m.find("caught err=") != std::string::npos) ++caught;
  // The three are the reader heartbeat without status, the create with the failing store and the
  // manifest without key range. A new case that ends in a caught error must raise this count.
  EXPECT_EQ(caught, 3u);
}

grpc::FragMeta frag(std::string path, std::optional<std::pair<std::string, std::string>> handles) {
  grpc::FragMeta f;
  f.frag_path = std::move(path);
  // Without handles the property stays unset, which is how the delta without property is made.
  if (handles) {
    grpc::FragProperty p;
    p.size = 10;
    p.count = 1;
    p.min_handle = handles->first;
    p.max_handle = handles->second;
    f.property = p;
  }
  return f;
}

// The fragment reports and the import methods, through the handlers to the
// managers and the store.
TEST(MetaServiceGrpcImpl, ReportAndImportStatusTable) {
  struct Case {
    std::string name;
    std::function<int32_t(Started&)> call;
    int32_t status;
    std::string log_part;  // under the server's target, when not empty
  };
  const std::string t1 = testing::table_start(1);
  // Each delta case spoils one thing, the worker, the shard, the property or the handles, and
  // keeps the rest valid, so the expected status can be tied to that one fault.
  auto delta = [](std::string worker, bool held, std::optional<std::pair<std::string, std::string>> handles) {
    return [=](Started& f) {
      grpc::AppendDeltaFragMetaRequest r;
      r.table_id = 1;
      r.index_id = 2;
      // The core assigns the shard id, so the real one is read from the manifest at call time; 999
      // stands for a shard this worker does not hold.
      r.shard_id = held ? f.manifest(1, 2).shard_id : 999;
      r.worker_node_addr = worker;
      r.frag_metas = {frag("d1", handles)};
      return f.call(&Impl::append_delta_frag_meta, r).status;
    };
  };
  auto base = [](int64_t index_id, std::vector<grpc::FragMeta> frags) {
    return [=](Started& f) {
      grpc::AppendBaseFragMetaRequest r;
      r.table_id = 1;
      r.index_id = index_id;
      r.frag_metas = frags;
      return f.call(&Impl::append_base_frag_meta, r).status;
    };
  };
  auto finish = [](std::string worker) {
    return [=](Started& f) {
      grpc::FinishCompactFragRequest r;
      r.addr = worker;
      // The shard is the real one, so with the known worker the compaction itself is what the
      // manager cannot find, giving 15.
      r.shard = grpc::ShardManifestHeader{f.manifest(1, 2).shard_id, "", "", 1, 1};
      r.input_frags = {frag("in", std::nullopt)};
      return f.call(&Impl::finish_compact_fragments, r).status;
    };
  };
  // The key range is optional so that one case can leave it out; an unknown task id is tried with
  // a complete request.
  auto upload = [](std::string zemra_task_id, std::optional<grpc::KeyRange> range) {
    return [=](Started& f) {
      grpc::FinishImportPartitionUploadRequest r;
      r.zemra_task_id = zemra_task_id;
      r.key_range = range;
      r.storage_uri = "s3://x/y";
      return f.call(&Impl::finish_import_partition_upload, r).status;
    };
  };
  // Both handles start with table 1's start key and so fall within the shard. The bare "a" and "b"
  // of the out-of-range case lack that prefix and give 16.
  const std::pair<std::string, std::string> inside{t1 + "a", t1 + "b"};
  std::vector<Case> cases = {
      {"delta from an unknown worker", delta("nobody", true, inside), 13, ""},
      {"delta for a shard the worker does not hold", delta("http://10.0.0.1:1", false, inside), 14, ""},
      {"delta without property", delta("http://10.0.0.1:1", true, std::nullopt), 1, ""},
      {"delta outside the shard's range",
       delta("http://10.0.0.1:1", true, std::pair{std::string("a"), std::string("b")}), 16, ""},
      {"delta", delta("http://10.0.0.1:1", true, inside), 0, ""},
      {"base of an unknown index", base(9, {frag("b1", inside)}), 1,
       "append_base_frag_meta: caught error: err=The index is not bootstrapped table_id=1 index_id=9"},
      {"base without fragments", base(2, {}), 0, ""},
      {"base", base(2, {frag("b1", inside)}), 0, ""},
      {"finish from an unknown worker", finish("nobody"), 13, ""},
      {"finish of an untracked compaction", finish("http://10.0.0.1:1"), 15, ""},
      {"import prefix without index ids",
       [](Started& f) {
         // index_ids stays empty, which is refused with 2. The next case sends the same request
         // with an index and succeeds.
         grpc::GetImportStoragePrefixRequest r;
         r.zemra_task_id = "z1";
         r.table_id = 1;
         return f.call(&Impl::get_import_storage_prefix, r).status;
       },
       2, ""},
      {"import prefix",
       [](Started& f) {
         grpc::GetImportStoragePrefixRequest r;
         r.zemra_task_id = "z1";
         r.table_id = 1;
         r.index_ids = {2};
         // This opens the import "z1" that the partition and index uploads below refer to, so it
         // has to run before them.
         auto resp = f.call(&Impl::get_import_storage_prefix, r);
         EXPECT_NE(resp.job_id, 0u);
         // The prefix is built from the ids in the request: table 1 and index 2 give t_1/i_2.
         EXPECT_TRUE(resp.storage_prefix.starts_with("s3://b/p/t_1/i_2/import/")) << resp.storage_prefix;
         return resp.status;
       },
       0, ""},
      {"partition upload without key range", upload("z1", std::nullopt), 2, ""},
      {"partition upload", upload("z1", grpc::KeyRange{"a", "b"}), 0, ""},
      {"partition upload of an unknown import", upload("nobody", grpc::KeyRange{"a", "b"}), 1,
       "finish_partition_upload: caught err="},
      {"partition build when the store fails",
       [](Started& f) {
         // The store is told to fail the update that marks the build as successful, so the core
         // must answer 1 and log the error itself.
         f.store->fail_next(StoreOp::import_task_build_success, Error("store is down"));
         grpc::FinishImportPartitionBuildRequest r;
         r.task_id = 1;
         return f.call(&Impl::finish_import_partition_build, r).status;
       },
       1, "finish_partition_build: caught err="},
      {"index upload",
       [](Started& f) {
         // Relies on the import "z1" opened earlier in the table.
         grpc::FinishImportIndexUploadRequest r;
         r.zemra_task_id = "z1";
         return f.call(&Impl::finish_import_index_upload, r).status;
       },
       0, ""},
  };
  Started f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(f), c.status);
    if (!c.log_part.empty()) {
      EXPECT_TRUE(f.logged_part(kServerTarget, c.log_part)) << c.log_part;
    }
  }
  // Only the failed base report wrote a report's caught-error line.
  size_t caught = 0;
  for (const std::string& m : f.log.messages(kServerTarget))
    if (m.find("caught error: err=") != std::string::npos) ++caught;
  // The count looks for "caught error: err=", the wording of the report methods. The two import
  // failures log "caught err=" instead and are not counted.
  EXPECT_EQ(caught, 1u);
}

// An uploaded partition becomes an import task that the core's import job
// manager hands to a worker node.
TEST(MetaServiceGrpcImpl, AnUploadedPartitionReachesAWorker) {
  Started f;
  grpc::GetImportStoragePrefixRequest open;
  open.zemra_task_id = "z1";
  open.table_id = 1;
  open.index_ids = {2};
  // The import has to be open before a partition can be reported for it, and ASSERT stops the test
  // here because the later steps would mean nothing without it.
  ASSERT_EQ(f.call(&Impl::get_import_storage_prefix, open).status, 0);
  grpc::FinishImportPartitionUploadRequest uploaded;
  uploaded.zemra_task_id = "z1";
  uploaded.key_range = grpc::KeyRange{"a", "b"};
  uploaded.storage_uri = "s3://x/y";
  ASSERT_EQ(f.call(&Impl::finish_import_partition_upload, uploaded).status, 0);
  auto w1 = f.workers->node("http://10.0.0.1:1");
  // Advances the loop one second at a time and stops at the first request seen. The limit of 60
  // steps lets the test fail instead of looping forever when the task never arrives.
  for (int i = 0; i < 60 && w1->import_write_calls.requests().empty(); ++i)
    f.loop.advance(std::chrono::seconds(1));
  // The fixture has one worker, so the single uploaded partition must show up there as exactly one
  // write request.
  ASSERT_EQ(w1->import_write_calls.requests().size(), 1u);
}

TEST(MetaServiceGrpcImpl, GetIndexProgressIsUnimplemented) {
  Started f;
  grpc::GetIndexProgressRequest req{1, 2};
  // Calls the handler directly because the result to inspect is the call's error, not a reply
  // message.
  auto r = f.run(f.impl->get_index_progress(grpc::Request<grpc::GetIndexProgressRequest>{req, {}}));
  ASSERT_FALSE(r);
  // This 12 is gRPC's own UNIMPLEMENTED code. It is unrelated to the reply status 12 that the
  // manifest method gives for an unknown index.
  EXPECT_EQ(r.error().code, 12);
  EXPECT_EQ(r.error().message, "not yet implemented");
  // The warning goes to kTarget, not to the server target under which the handlers log caught
  // errors.
  EXPECT_TRUE(f.logged_part(kTarget, "GetIndexProgress called, request=GetIndexProgressRequest {"));
  EXPECT_EQ(f.worker_heartbeat("http://10.0.0.1:1").status, 0);  // still serving
}

// After a failed removal the index is what the store holds, and a repeated
// DropIndex finishes it.
TEST(MetaServiceGrpcImpl, DropIndexFailures) {
  struct Case {
    std::string name;
    StoreOp op;
    int32_t manifest_after_failure;  // the shard is still there (0) or gone (11)
  };
  std::vector<Case> cases = {
      {"shard row", StoreOp::remove_shard, 0},
      {"index row", StoreOp::drop_index, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own fixture, since the second drop removes the index for good.
    Started f;
    f.store->fail_next(c.op, Error("store is down"));
    auto failed = f.drop(1, 2);
    EXPECT_EQ(failed.status, -1);
    EXPECT_NE(failed.error_message, "");
    EXPECT_TRUE(f.logged_part(kServerTarget, "drop_index: caught err=" + failed.error_message));
    // The two results show the order of removal. When the shard row fails, the shard is still
    // found (0); when the index row fails, the shard is already gone but the index is still known
    // (11).
    EXPECT_EQ(f.manifest(1, 2).status, c.manifest_after_failure);
    // The armed failure was used up by the first drop, so this one goes through and finishes what
    // was left.
    auto again = f.drop(1, 2);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.error_message, "");
    // 12 rather than 11: the index itself is now unknown, not merely without a shard.
    EXPECT_EQ(f.manifest(1, 2).status, 12);
  }
}

// A removal that its worker did not take is not answered as done.
TEST(MetaServiceGrpcImpl, DropIndexWhoseWorkerCannotBeToldFails) {
  Started f;
  // With the worker node manager stopped, the removal cannot be passed to the worker that holds
  // the shard.
  f.core->worker_node_mgr().stop();
  // stop() need not take effect at once, so the loop is advanced until the manager reports it, for
  // at most 100 seconds of loop time.
  for (int i = 0; i < 100 && !f.core->worker_node_mgr().stopped(); ++i)
    f.loop.advance(std::chrono::seconds(1));
  // Were the manager still running, the drop could succeed and the checks below would not test the
  // intended situation.
  ASSERT_TRUE(f.core->worker_node_mgr().stopped());
  auto resp = f.drop(1, 2);
  EXPECT_EQ(resp.status, -1);
  // The text begins with the address of the worker that could not be told, so the caller learns
  // which node held up the drop.
  EXPECT_TRUE(resp.error_message.starts_with("addr=http://10.0.0.1:1")) << resp.error_message;
}

}  // namespace
}  // namespace nusk::meta::service
