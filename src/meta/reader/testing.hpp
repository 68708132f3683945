#pragma once
// Test helpers of the reader side: records, requests and the one fixture of
// the pool, placement and event tests, a manager with its pool and event
// processor on the shared scripted reader nodes and the manual-time test loop.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/testing.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/reader/reader_pool/reader_pool.hpp"
#include "src/meta/reader/shard_cache/manager.hpp"
#include "src/testing/fake_nodes.hpp"

namespace nusk::meta::reader::testing {

namespace asio = boost::asio;

using shard_cache::manager::ShardEvent;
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

// The gauges of the mirror are process-wide: a fixture compares against
// their values at its start.
struct Gauges {
  int64_t shards0 = metrics::READER_SHARD_COUNT_GAUGE->get();
  int64_t allocs0 = metrics::SHARD_CACHE_ALLOCATE_COUNTER->get();
  shard_cache::metadata::Delta now() const {
    return {metrics::READER_SHARD_COUNT_GAUGE->get() - shards0,
            metrics::SHARD_CACHE_ALLOCATE_COUNTER->get() - allocs0};
  }
};

// A manager, a pool and an event processor on scripted readers and a manual
// time.
struct World {
  explicit World(config::MetaServiceConfig c = {}) : cfg(std::move(c)) {
    readers = std::make_shared<nusk::testing::FakeReaderClientFactory>(loop.time());
    manager = shard_cache::manager::ShardCacheManager::create(cfg, loop.time());
    pool = reader_pool::ReaderPool::create(cfg, manager, loop.time(), readers);
    processor = std::make_shared<shard_cache::manager::CacheEventProcessor>(manager, pool);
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
  // The gauges moved by what the mirror holds now.
  void check_gauges() { EXPECT_EQ(gauges.now(), recount()); }
  void event(ShardEvent e) { loop.run(processor->on_event(std::move(e))); }
  // The ids of the mirrored shards of index (t, i), by start key.
  std::vector<uint64_t> shard_ids(int64_t t, int64_t i) {
    auto body = [&]() -> asio::awaitable<std::vector<uint64_t>> {
      std::vector<uint64_t> out;
      auto map = co_await manager->mirror().read_index_metadata();
      if (auto it = map->find({t, i}); it != map->end())
        for (auto& [k, s] : it->second.shards()) out.push_back(s.shard_id);
      co_return out;
    };
    return loop.run(body());
  }
  // The placement query of index (t, i).
  std::optional<std::vector<grpc::ShardLocalCacheInfo>> query(int64_t t, int64_t i, int32_t limit = 0,
                                                              std::vector<grpc::KeyRange> ranges = {}) {
    grpc::GetShardLocalCacheRequest req{t, i, std::move(ranges), limit};
    return loop.run(manager->get_shard_local_cache(req, *pool));
  }
  // One allocation of `s` (of index (1, 1)) with the fallback over readers.
  std::optional<shard_cache::allocation::ShardCacheInfo> allocate(
      const shard_cache::allocation::UnifiedShardInfo& s) {
    auto alloc = manager->allocator();
    auto ix = index_info(1, 1);
    return loop.run(alloc.allocate_shard_cache_with_reader_fallback(s, *pool, ix.index_info, ix.table_info));
  }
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

  Gauges gauges;  // before the manager: its start values
  rt::testing::TestLoop loop{std::make_shared<rt::ManualTime>()};
  config::MetaServiceConfig cfg;
  std::shared_ptr<nusk::testing::FakeReaderClientFactory> readers;
  std::shared_ptr<shard_cache::manager::ShardCacheManager> manager;
  std::shared_ptr<reader_pool::ReaderPool> pool;
  std::shared_ptr<shard_cache::manager::CacheEventProcessor> processor;
};

}  // namespace nusk::meta::reader::testing
