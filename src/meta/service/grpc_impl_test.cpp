#include "src/meta/service/grpc_impl.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/meta/service/service_testing.hpp"

namespace nusk::meta::service {
namespace {

using store::StoreOp;
using testing::CoreFixture;
using Impl = MetaServiceGrpcImpl;

// A started core with one worker "w1" and the index (1, 2) on it.
struct Started : CoreFixture {
  Started() {
    Status st = run(core->start());
    EXPECT_TRUE(st) << st.error().chain();
    worker_heartbeat("w1");
    EXPECT_EQ(create_index(1, 2).status, 0);
    loop.settle();
  }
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
  bool logged_part(std::string_view target, std::string_view part) const {
    for (const std::string& m : log.messages(target))
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
};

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
    std::string text_prefix;  // of the reply's text, where it has one
    std::string log_part;     // a line that must be logged, when not empty
    std::string log_target = std::string(kServerTarget);
  };
  auto reader = [](bool with_status) {
    return [with_status](Started& f) {
      grpc::ReaderNodeHeartbeatRequest r;
      r.addr = "r1";
      r.sorvel_server_addr = "s1";
      if (with_status) r.status = grpc::ReaderNodeStatus{};
      auto resp = f.call(&Impl::reader_node_heartbeat, r);
      return Outcome{resp.status, resp.error_message};
    };
  };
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
         auto r = f.worker_heartbeat("w2", false);
         EXPECT_TRUE(r.to_add.empty() && r.to_remove.empty());
         return Outcome{r.status, ""};
       },
       1, "", ""},
      {"worker heartbeat", [](Started& f) { return Outcome{f.worker_heartbeat("w1").status, ""}; }, 0, "", ""},
      {"reader heartbeat without status", reader(false), 1, "Missing reader node status",
       "reader_node_heartbeat: caught err=Missing reader node status"},
      {"reader heartbeat", reader(true), 0, "", ""},
      {"create without index_info", create([](auto& r) { r.index_info.reset(); }), 2,
       "create_index: failed to create index, invalid request CreateIndexRequest {", ""},
      {"create with an invalid table", create([](auto& r) { r.table_info->columns.clear(); }), 2,
       "Failed to create index, err=", ""},
      {"create an existing index", create([](auto&) {}), 0, "create_index: already created CreateIndexRequest {", ""},
      {"create when the store fails",
       [create](Started& f) {
         f.store->fail_next(StoreOp::init_index, Error("store is down"));
         return create([](auto&) {}, 5)(f);
       },
       -1, "", "create_index: caught err="},
      {"drop an unknown index", [](Started& f) {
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
         grpc::DebugGetShardManifestRequest m;
         m.table_id = 1;
         m.index_id = 2;
         return Outcome{f.call(&Impl::debug_get_shard_manifest, m).status, ""};
       },
       1, "", "debug_get_shard_manifest: caught err="},
  };
  Started f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = c.call(f);
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.text.starts_with(c.text_prefix)) << got.text;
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
  EXPECT_EQ(caught, 3u);
}

TEST(MetaServiceGrpcImpl, GetIndexProgressIsUnimplemented) {
  Started f;
  grpc::GetIndexProgressRequest req{1, 2};
  auto r = f.run(f.impl->get_index_progress(grpc::Request<grpc::GetIndexProgressRequest>{req, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 12);
  EXPECT_EQ(r.error().message, "not yet implemented");
  EXPECT_TRUE(f.logged_part(kTarget, "GetIndexProgress called, request=GetIndexProgressRequest {"));
  EXPECT_EQ(f.worker_heartbeat("w1").status, 0);  // still serving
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
    Started f;
    f.store->fail_next(c.op, Error("store is down"));
    auto failed = f.drop(1, 2);
    EXPECT_EQ(failed.status, -1);
    EXPECT_NE(failed.error_message, "");
    EXPECT_TRUE(f.logged_part(kServerTarget, "drop_index: caught err=" + failed.error_message));
    EXPECT_EQ(f.manifest(1, 2).status, c.manifest_after_failure);
    auto again = f.drop(1, 2);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.error_message, "");
    EXPECT_EQ(f.manifest(1, 2).status, 12);
  }
}

// A removal that its worker did not take is not answered as done.
TEST(MetaServiceGrpcImpl, DropIndexWhoseWorkerCannotBeToldFails) {
  Started f;
  f.core->worker_node_mgr().stop();
  for (int i = 0; i < 100 && !f.core->worker_node_mgr().stopped(); ++i) f.loop.advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.core->worker_node_mgr().stopped());
  auto resp = f.drop(1, 2);
  EXPECT_EQ(resp.status, -1);
  EXPECT_TRUE(resp.error_message.starts_with("addr=w1")) << resp.error_message;
}

}  // namespace
}  // namespace nusk::meta::service
