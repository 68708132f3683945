#include "src/meta/writer/fts_index/fts_index.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "src/meta/store/metastore.hpp"

namespace nusk::meta::writer::fts_index {

FTSIndex::FTSIndex(std::shared_ptr<store::MetaStore> store, rt::TimeRef time, grpc::TableInfo table_info,
                   grpc::IndexInfo index_info, std::string cdc_s3_bucket, std::string cdc_s3_prefix)
    : store_(std::move(store)),
      time_(std::move(time)),
      table_info_(std::move(table_info)),
      index_info_(std::move(index_info)),
      cdc_s3_bucket_(std::move(cdc_s3_bucket)),
      cdc_s3_prefix_(std::move(cdc_s3_prefix)) {}

awaitable<void> FTSIndex::add_shard(RangeBound start, ShardRef shard) {
  ShardRef old;
  {
    rt::WriteGuard<ShardMap> map = co_await shards_.write();
    ShardRef& slot = (*map)[std::move(start)];
    old = std::exchange(slot, std::move(shard));
  }
  // `old` goes after the lock: the last handle of a record may be released here.
}

awaitable<std::optional<ShardRef>> FTSIndex::get_shard(const RangeBound& start) const {
  std::optional<rt::ReadGuard<ShardMap>> map = shards_.try_read();
  if (!map) map.emplace(co_await shards_.read());
  auto it = (*map)->find(start);
  if (it == (*map)->end()) co_return std::nullopt;
  co_return it->second;
}

awaitable<std::optional<ShardRef>> FTSIndex::remove_shard(const RangeBound& start) {
  rt::WriteGuard<ShardMap> map = co_await shards_.write();
  auto it = map->find(start);
  if (it == map->end()) co_return std::nullopt;
  ShardRef removed = std::move(it->second);
  map->erase(it);
  co_return removed;
}

awaitable<std::vector<ShardRef>> FTSIndex::replace_shards(std::vector<RangeBound> remove,
                                                          std::vector<std::pair<RangeBound, ShardRef>> add) {
  std::vector<ShardRef> removed;
  removed.reserve(remove.size());
  rt::WriteGuard<ShardMap> map = co_await shards_.write();
  for (const RangeBound& b : remove) {
    auto it = map->find(b);
    if (it == map->end()) continue;
    removed.push_back(std::move(it->second));
    map->erase(it);
  }
  for (auto& [b, rec] : add) (*map)[std::move(b)] = std::move(rec);
  map.unlock();
  co_return removed;
}

namespace {

// The entries that may overlap [s, e): from the last shard starting at or
// before s up to (not including) the first shard starting at or after e.
// Ranges of one index are disjoint, so no earlier shard reaches s.
template <class Map, class Out>
void candidates(const Map& map, const grpc::KeyRange& r, Out& out) {
  RangeBound s = RangeBound::from_start_bytes(r.start_key);
  auto it = map.upper_bound(s);
  if (it != map.begin()) --it;
  RangeBound e = RangeBound::from_end_bytes(r.end_key);
  for (; it != map.end() && it->first < e; ++it) out.push_back(it);
}

// The same, as record handles.
template <class Map>
void append_candidates(const Map& map, const grpc::KeyRange& r, std::vector<ShardRef>& out) {
  RangeBound s = RangeBound::from_start_bytes(r.start_key);
  auto it = map.upper_bound(s);
  if (it != map.begin()) --it;
  RangeBound e = RangeBound::from_end_bytes(r.end_key);
  for (; it != map.end() && it->first < e; ++it) out.push_back(it->second);
}

}  // namespace

awaitable<std::vector<ShardRef>> FTSIndex::find_overlapping_shards(
    const std::vector<grpc::KeyRange>& ranges) const {
  if (ranges.empty()) {
    std::vector<ShardRef> all = co_await all_shards();
    co_return all;
  }
  std::vector<ShardRef> picked;
  {
    std::optional<rt::ReadGuard<ShardMap>> map = shards_.try_read();
    if (!map) map.emplace(co_await shards_.read());
    const ShardMap& m = **map;
    if (ranges.size() == 1) {
      append_candidates(m, ranges[0], picked);
    } else {
      std::vector<ShardMap::const_iterator> its;
      for (const grpc::KeyRange& r : ranges) candidates(m, r, its);
      std::sort(its.begin(), its.end(), [](auto a, auto b) { return a->first < b->first; });
      its.erase(std::unique(its.begin(), its.end()), its.end());
      picked.reserve(its.size());
      for (auto it : its) picked.push_back(it->second);
    }
  }
  // The records are read with the map lock released (lock order: a record
  // lock is never awaited under the map lock). Filtered in place.
  size_t kept = 0;
  for (size_t i = 0; i < picked.size(); ++i) {
    ShardRecord& rec = *picked[i];
    std::optional<rt::ReadGuard<ShardInfo>> shard = rec.try_read();
    if (!shard) shard.emplace(co_await rec.read());
    const HandleRange& range = (*shard)->range;
    bool hit = std::any_of(ranges.begin(), ranges.end(), [&](const grpc::KeyRange& r) {
      return range.range_overlaps_range(r.start_key, r.end_key);
    });
    shard->unlock();
    if (hit) {
      if (kept != i) picked[kept] = std::move(picked[i]);
      ++kept;
    }
  }
  picked.resize(kept);
  co_return picked;
}

awaitable<std::vector<ShardRef>> FTSIndex::all_shards() const {
  rt::ReadGuard<ShardMap> map = co_await shards_.read();
  std::vector<ShardRef> out;
  out.reserve(map->size());
  for (const auto& [start, rec] : *map) out.push_back(rec);
  co_return out;
}

awaitable<size_t> FTSIndex::shard_count() const {
  rt::ReadGuard<ShardMap> map = co_await shards_.read();
  co_return map->size();
}

awaitable<Result<ShardRef>> FTSIndex::bootstrap_shard(HandleRange range, uint64_t epoch,
                                                      ::nusk::common::shard::ShardManifest manifest, std::string writer,
                                                      std::string upload_bucket, std::string upload_prefix) {
  rt::WriteGuard<ShardMap> map = co_await shards_.write();
  if (map->contains(range.start))
    co_return make_error(fmt::format("The shard is already bootstrapped table_id={} index_id={} range={}",
                                     table_id(), index_id(), range.log_form()));
  ShardInfo info;
  info.table_id = table_id();
  info.index_id = index_id();
  info.range = range;
  info.epoch = epoch;
  info.seq = 0;
  info.manifest = std::move(manifest);
  info.writer = std::move(writer);
  info.frag_upload_location.bucket = std::move(upload_bucket);
  info.frag_upload_location.prefix = std::move(upload_prefix);
  info.stats = writer::common::ShardStats(time_);
  Result<uint64_t> id = co_await store_->init_shard(info);
  if (!id) co_return std::unexpected(std::move(id).error());
  info.shard_id = *id;
  auto rec = std::make_shared<ShardRecord>(std::move(info));
  map->emplace(range.start, rec);
  co_return rec;
}

}  // namespace nusk::meta::writer::fts_index
