#include "src/meta/writer/fts_index/fts_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "src/meta/store/metastore.hpp"

namespace nusk::meta::writer::fts_index {

namespace {

struct Query {
  RangeBound start;
  RangeBound end;
};

// A candidate of a query: the map entry, and whether its record must be read
// to decide (it starts at or before the queried start, so its end decides).
struct Candidate {
  const FTSIndex::ShardMap::value_type* entry;
  bool check;
};

// The entries that may overlap [s, e): from the last shard starting at or
// before s up to (not including) the first shard starting at or after e.
// Ranges of one index are disjoint, so no earlier shard reaches s; every later
// one starts inside [s, e) and so overlaps it.
void map_candidates(const FTSIndex::ShardMap& map, const Query& q, std::vector<Candidate>& out) {
  auto it = map.upper_bound(q.start);
  bool check = it != map.begin();
  if (check) --it;
  for (; it != map.end() && it->first < q.end; ++it, check = false) out.push_back({&*it, check});
}

}  // namespace

// The map's entries as a sorted array, for the searches of overlap queries.
// Beside pointers to the map's entries it keeps each start bound as a 16-byte
// probe: the bytes after the prefix that every key of the map shares,
// big-endian, zero-padded (-inf lowest, +inf highest). Probes are ordered like
// their bounds, only more coarsely; equal probes are decided on the bounds.
// A binary search thus reads a compact array instead of walking map nodes
// spread over the heap, and compares integers instead of strings. A view is
// built under the map's read lock and used only while the map is at the
// version it was built from, so its entry pointers stay valid (a map node
// lives until it is erased).
class FTSIndex::FlatView {
 public:
  using Entry = ShardMap::value_type;

  explicit FlatView(const Shards& shards) : version(shards.version) {
    const ShardMap& map = shards.map;
    entries_.reserve(map.size());
    probes_.reserve(map.size());
    const std::string* first_key = nullptr;
    const std::string* last_key = nullptr;
    for (const Entry& e : map) {
      if (const std::string* k = e.first.key_bytes()) {
        if (!first_key) first_key = k;
        last_key = k;
      }
    }
    if (first_key) {
      // The keys are sorted: the prefix of all of them is that of the two ends.
      auto diff = std::mismatch(first_key->begin(), first_key->end(), last_key->begin(), last_key->end());
      prefix_.assign(first_key->begin(), diff.first);
    }
    for (const Entry& e : map) {
      entries_.push_back(&e);
      probes_.push_back(probe(e.first));
    }
  }

  const uint64_t version;

  size_t size() const { return entries_.size(); }
  const Entry& at(size_t i) const { return *entries_[i]; }

  // The first entry whose start is above `b` (upper) or not below it.
  size_t upper_bound(const RangeBound& b) const { return bound(b, true); }
  size_t lower_bound(const RangeBound& b) const { return bound(b, false); }

  // As map_candidates.
  void candidates(const Query& q, std::vector<Candidate>& out) const {
    size_t i = upper_bound(q.start);
    bool check = i > 0;
    if (check) --i;
    size_t last = lower_bound(q.end);
    for (; i < last; ++i, check = false) out.push_back({entries_[i], check});
  }

 private:
  struct Probe {
    uint64_t hi;
    uint64_t lo;
    auto operator<=>(const Probe&) const = default;
  };

  static uint64_t load_be(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
  }

  Probe probe(const RangeBound& b) const {
    const std::string* k = b.key_bytes();
    if (!k) return b.is_neg_inf() ? Probe{0, 0} : Probe{~0ull, ~0ull};
    std::string_view key(*k);
    if (!key.starts_with(prefix_)) {
      // Below or above every key of the map; ties are decided on the bounds.
      return key < std::string_view(prefix_) ? Probe{0, 0} : Probe{~0ull, ~0ull};
    }
    key.remove_prefix(prefix_.size());
    unsigned char buf[16] = {};
    std::memcpy(buf, key.data(), std::min<size_t>(key.size(), sizeof buf));
    return {load_be(buf), load_be(buf + 8)};
  }

  size_t bound(const RangeBound& b, bool upper) const {
    Probe p = probe(b);
    size_t i = size_t(std::lower_bound(probes_.begin(), probes_.end(), p) - probes_.begin());
    // Entries of an equal probe: decided on the bounds themselves.
    while (i < probes_.size() && probes_[i] == p &&
           (upper ? !(b < entries_[i]->first) : entries_[i]->first < b))
      ++i;
    return i;
  }

  std::string prefix_;
  std::vector<Probe> probes_;
  std::vector<const Entry*> entries_;
};

FTSIndex::FTSIndex(std::shared_ptr<store::MetaStore> store, rt::TimeRef time, grpc::TableInfo table_info,
                   grpc::IndexInfo index_info, std::string cdc_s3_bucket, std::string cdc_s3_prefix)
    : store_(std::move(store)),
      time_(std::move(time)),
      table_info_(std::move(table_info)),
      index_info_(std::move(index_info)),
      cdc_s3_bucket_(std::move(cdc_s3_bucket)),
      cdc_s3_prefix_(std::move(cdc_s3_prefix)) {}

FTSIndex::~FTSIndex() = default;

awaitable<void> FTSIndex::add_shard(RangeBound start, ShardRef shard) {
  ShardRef old;
  {
    // A free lock is taken without a trip through the executor: a restore
    // adds every shard of the table one after the other.
    std::optional<rt::WriteGuard<Shards>> shards = shards_.try_write();
    if (!shards) shards.emplace(co_await shards_.write());
    ShardRef& slot = (*shards)->map[std::move(start)];
    old = std::exchange(slot, std::move(shard));
    ++(*shards)->version;
  }
  // `old` goes after the lock: the last handle of a record may be released here.
}

awaitable<std::optional<ShardRef>> FTSIndex::get_shard(const RangeBound& start) const {
  std::optional<rt::ReadGuard<Shards>> shards = shards_.try_read();
  if (!shards) shards.emplace(co_await shards_.read());
  const ShardMap& map = (*shards)->map;
  auto it = map.find(start);
  if (it == map.end()) co_return std::nullopt;
  co_return it->second;
}

awaitable<bool> FTSIndex::holds(const RangeBound& start, const ShardRef& shard) const {
  std::optional<ShardRef> current = co_await get_shard(start);
  co_return current&&* current == shard;
}

awaitable<std::optional<FTSIndex::ChangeGuard>> FTSIndex::begin_change() const {
  ChangeGuard gate = co_await removing_.read();
  if (*gate > 0) co_return std::nullopt;
  co_return std::optional<ChangeGuard>(std::move(gate));
}

awaitable<void> FTSIndex::begin_removal() {
  rt::WriteGuard<int> gate = co_await removing_.write();
  ++*gate;
}

awaitable<void> FTSIndex::end_removal() {
  rt::WriteGuard<int> gate = co_await removing_.write();
  if (*gate > 0) --*gate;
}

awaitable<std::optional<ShardRef>> FTSIndex::remove_shard(const RangeBound& start) {
  rt::WriteGuard<Shards> shards = co_await shards_.write();
  auto it = shards->map.find(start);
  if (it == shards->map.end()) co_return std::nullopt;
  ShardRef removed = std::move(it->second);
  shards->map.erase(it);
  ++shards->version;
  co_return removed;
}

awaitable<std::vector<ShardRef>> FTSIndex::replace_shards(std::vector<RangeBound> remove,
                                                          std::vector<std::pair<RangeBound, ShardRef>> add) {
  std::vector<ShardRef> removed;
  removed.reserve(remove.size());
  rt::WriteGuard<Shards> shards = co_await shards_.write();
  ShardMap& map = shards->map;
  for (const RangeBound& b : remove) {
    auto it = map.find(b);
    if (it == map.end()) continue;
    removed.push_back(std::move(it->second));
    map.erase(it);
  }
  for (auto& [b, rec] : add) map[std::move(b)] = std::move(rec);
  ++shards->version;
  shards.unlock();
  co_return removed;
}

awaitable<std::vector<std::pair<ShardRef, ShardRef>>> FTSIndex::add_disjoint(std::vector<ShardRef> add) {
  // The new records' ranges, read before the map lock (lock order).
  std::vector<rt::ReadGuard<ShardInfo>> own;
  own.reserve(add.size());
  for (const ShardRef& rec : add) {
    std::optional<rt::ReadGuard<ShardInfo>> g = rec->try_read();
    if (!g) g.emplace(co_await rec->read());
    own.push_back(std::move(*g));
  }
  std::vector<std::pair<ShardRef, ShardRef>> refused;
  std::optional<rt::WriteGuard<Shards>> shards = shards_.try_write();
  if (!shards) shards.emplace(co_await shards_.write());
  ShardMap& map = (*shards)->map;
  for (size_t i = 0; i < add.size(); ++i) {
    const HandleRange& range = own[i]->range;
    auto next = map.lower_bound(range.start);
    const ShardRef* overlapped = nullptr;
    if (next != map.end() && !(range.end <= next->first)) {
      // The same start, or the next record starts inside this one.
      overlapped = &next->second;
    } else if (next != map.begin()) {
      auto before = std::prev(next);
      std::optional<rt::ReadGuard<ShardInfo>> prev = before->second->try_read();
      if (prev && range.start < (*prev)->range.end) overlapped = &before->second;
    }
    if (overlapped)
      refused.emplace_back(add[i], *overlapped);
    else
      map.emplace_hint(next, range.start, add[i]);
  }
  ++(*shards)->version;
  shards.reset();
  own.clear();  // the records' guards go after the map's lock
  co_return refused;
}

const FTSIndex::FlatView* FTSIndex::flat_view(const Shards& shards) const {
  const size_t n = shards.map.size();
  if (n < kFlatMinShards) return nullptr;
  std::lock_guard lock(flat_mu_);
  if (flat_ && flat_->version == shards.version) return flat_.get();
  if (walks_version_ != shards.version) {
    walks_version_ = shards.version;
    walks_ = 0;
  }
  // A view costs some n steps to build, a walk down the map about log n
  // cache misses: build once the walks of this version have cost as much, so
  // an index that changes between every few queries does not rebuild each time.
  if (++walks_ * 64 < n) return nullptr;
  flat_ = std::make_unique<const FlatView>(shards);
  return flat_.get();
}

awaitable<std::vector<ShardRef>> FTSIndex::find_overlapping_shards(
    const std::vector<grpc::KeyRange>& ranges) const {
  if (ranges.empty()) {
    std::vector<ShardRef> all = co_await all_shards();
    co_return all;
  }
  std::vector<Query> queries;
  queries.reserve(ranges.size());
  for (const grpc::KeyRange& r : ranges)
    queries.push_back({RangeBound::from_start_bytes(r.start_key), RangeBound::from_end_bytes(r.end_key)});

  std::vector<ShardRef> picked;
  std::vector<bool> check;
  {
    std::optional<rt::ReadGuard<Shards>> shards = shards_.try_read();
    if (!shards) shards.emplace(co_await shards_.read());
    const FlatView* flat = flat_view(**shards);
    std::vector<Candidate> found;
    for (const Query& q : queries) {
      if (flat)
        flat->candidates(q, found);
      else
        map_candidates((*shards)->map, q, found);
    }
    if (queries.size() > 1) {
      // In start-bound order, each once; a record another range is sure of
      // needs no check.
      std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.entry != b.entry) return a.entry->first < b.entry->first;
        return a.check < b.check;
      });
      found.erase(std::unique(found.begin(), found.end(),
                              [](const Candidate& a, const Candidate& b) { return a.entry == b.entry; }),
                  found.end());
    }
    picked.reserve(found.size());
    check.reserve(found.size());
    for (const Candidate& c : found) {
      picked.push_back(c.entry->second);
      check.push_back(c.check);
    }
  }
  // The records are read with the map lock released (lock order: a record
  // lock is never awaited under the map lock). Filtered in place.
  size_t kept = 0;
  for (size_t i = 0; i < picked.size(); ++i) {
    bool hit = !check[i];
    if (!hit) {
      ShardRecord& rec = *picked[i];
      std::optional<rt::ReadGuard<ShardInfo>> shard = rec.try_read();
      if (!shard) shard.emplace(co_await rec.read());
      const HandleRange& range = (*shard)->range;
      hit = std::any_of(queries.begin(), queries.end(),
                        [&](const Query& q) { return range.start < q.end && q.start < range.end; });
    }
    if (hit) {
      if (kept != i) picked[kept] = std::move(picked[i]);
      ++kept;
    }
  }
  picked.resize(kept);
  co_return picked;
}

awaitable<std::vector<ShardRef>> FTSIndex::all_shards() const {
  rt::ReadGuard<Shards> shards = co_await shards_.read();
  std::vector<ShardRef> out;
  out.reserve(shards->map.size());
  for (const auto& [start, rec] : shards->map) out.push_back(rec);
  co_return out;
}

awaitable<size_t> FTSIndex::shard_count() const {
  rt::ReadGuard<Shards> shards = co_await shards_.read();
  co_return shards->map.size();
}

awaitable<std::optional<ShardRef>> FTSIndex::first_shard() const {
  rt::ReadGuard<Shards> shards = co_await shards_.read();
  if (shards->map.empty()) co_return std::nullopt;
  co_return shards->map.begin()->second;
}

awaitable<Result<ShardRef>> FTSIndex::bootstrap_shard(HandleRange range, uint64_t epoch,
                                                      ::nusk::common::shard::ShardManifest manifest,
                                                      std::string writer, std::string upload_bucket,
                                                      std::string upload_prefix) {
  // Under the change gate: a removal of the index waits for the write, or
  // the write is refused once the removal has begun.
  std::optional<ChangeGuard> gate = co_await begin_change();
  if (!gate)
    co_return make_error(
        fmt::format("The index is being removed table_id={} index_id={}", table_id(), index_id()));
  rt::WriteGuard<Shards> shards = co_await shards_.write();
  if (shards->map.contains(range.start))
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
  Result<uint64_t> id = co_await store_->init_first_shard(info);
  if (!id) co_return std::unexpected(std::move(id).error());
  info.shard_id = *id;
  auto rec = std::make_shared<ShardRecord>(std::move(info));
  shards->map.emplace(range.start, rec);
  ++shards->version;
  co_return rec;
}

}  // namespace nusk::meta::writer::fts_index
