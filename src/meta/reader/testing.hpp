#pragma once
// Test helpers of the reader side: records, requests and a manager with its
// pool on the shared scripted reader nodes and the manual-time test loop.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/testing.hpp"
#include "src/meta/reader/reader_pool/reader_pool.hpp"
#include "src/meta/reader/shard_cache/manager.hpp"
#include "src/testing/fake_nodes.hpp"

namespace nusk::meta::reader::testing {

namespace asio = boost::asio;

using shard_cache::manager::ShardEventIndexInfo;
using shard_cache::manager::ShardInfo;

inline ShardInfo shard(int64_t t, int64_t i, uint64_t id, std::string start, std::string end,
                       uint64_t epoch = 1, uint64_t seq = 1) {
  ShardInfo s;
  s.table_id = t;
  s.index_id = i;
  s.shard_id = id;
  s.range = common::shard::HandleRange::from_bytes(start, end);
  s.epoch = epoch;
  s.seq = seq;
  return s;
}
inline ShardEventIndexInfo index_info(int64_t t, int64_t i) {
  ShardEventIndexInfo x;
  x.table_info.table_id = t;
  x.table_info.table_name = "t" + std::to_string(t);
  x.index_info.table_id = t;
  x.index_info.index_id = i;
  x.index_info.index_name = "i" + std::to_string(i);
  return x;
}
inline grpc::ReaderNodeHeartbeatRequest beat(std::string addr, std::vector<uint64_t> ids = {},
                                             std::string engine = "") {
  grpc::ReaderNodeHeartbeatRequest r;
  if (engine.empty()) engine = "engine-" + addr;
  r.addr = std::move(addr);
  r.status = grpc::ReaderNodeStatus{};
  r.sorvel_server_addr = std::move(engine);
  r.cached_shard_ids = std::move(ids);
  return r;
}

// A manager and a pool on scripted readers and a manual time.
struct World {
  explicit World(config::MetaServiceConfig c = {}) : cfg(std::move(c)) {
    readers = std::make_shared<nusk::testing::FakeReaderClientFactory>(loop.time());
    manager = shard_cache::manager::ShardCacheManager::create(cfg, loop.time());
    pool = reader_pool::ReaderPool::create(cfg, manager, loop.time(), readers);
  }
  ~World() {
    pool->stop();
    loop.settle();
  }
  // The scripted node behind a reader address.
  nusk::testing::ScriptedCall<grpc::reader::WarmupShardRequest, grpc::reader::WarmupShardResponse>& node(
      const std::string& addr) {
    return readers->node(reader_pool::ReaderNodeMeta::url_of(addr))->warmup_shard_calls;
  }
  grpc::ReaderNodeHeartbeatResponse heartbeat(grpc::ReaderNodeHeartbeatRequest r) {
    auto out = loop.run(pool->handle_heartbeat(r));
    if (!out) throw std::runtime_error(out.error().message());
    return *out;
  }
  shard_cache::metadata::Delta recount() { return loop.run(manager->mirror().recount()); }
  // The allocation of the shard at `start` of index (t, i): reader addresses.
  std::vector<std::string> readers_of(int64_t t, int64_t i, const std::string& start) {
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
      auto map = co_await manager->mirror().read_index_metadata();
      auto it = map->find({t, i});
      if (it == map->end()) co_return std::vector<std::string>{"<no index>"};
      auto* s = it->second.find(common::shard::RangeBound::from_start_bytes(start));
      if (!s) co_return std::vector<std::string>{"<no shard>"};
      if (!s->cache_allocation) co_return std::vector<std::string>{};
      co_return s->cache_allocation->reader_addrs;
    };
    return loop.run(body());
  }

  rt::testing::TestLoop loop{std::make_shared<rt::ManualTime>()};
  config::MetaServiceConfig cfg;
  std::shared_ptr<nusk::testing::FakeReaderClientFactory> readers;
  std::shared_ptr<shard_cache::manager::ShardCacheManager> manager;
  std::shared_ptr<reader_pool::ReaderPool> pool;
};

}  // namespace nusk::meta::reader::testing
