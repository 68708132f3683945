/*
 * Mirrors in memory which shards an index has and which readers cache them, and answers which
 * shards overlap given key ranges. An index keeps its shards in a map ordered by start key, a
 * lookup by shard id pointing into that map, and running counts of placements, reader references
 * and overlapping neighbours that have to be adjusted together with the map. The manager guards
 * the indexes with one read/write lock; its changes run under the write side and mostly return the
 * difference in shard and allocation totals. A full replacement plans under the read lock which
 * placements to carry over, then applies the plan under the write lock if the index version still
 * matches.
 */
#include "src/meta/reader/shard_cache/metadata.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/log/log.hpp"
#include "src/meta/reader/reader_pool/reader_node.hpp"

namespace nusk::meta::reader::shard_cache::metadata {

std::string index_key_text(const IndexKey& k) { return fmt::format("({}, {})", k.first, k.second); }

namespace {
ShardManifestHeader make_header(uint64_t id, const HandleRange& r, uint64_t epoch, uint64_t seq) {
  return ShardManifestHeader{id, r.start.to_bytes(), r.end.to_bytes(), epoch, seq};
}

// Removes `addr` from the parallel lists; false when it is not listed.
bool drop_reader(std::vector<std::string>& readers, std::vector<std::string>& engines,
                 std::string_view addr) {
  auto it = std::find(readers.begin(), readers.end(), addr);
  if (it == readers.end()) return false;
  // The position is taken before the erase, which invalidates the iterator. The second list may be
  // shorter: with readers {a, b, c} and engines {x, y}, dropping c leaves the engines alone, while
  // dropping a also drops x.
  size_t pos = static_cast<size_t>(it - readers.begin());
  readers.erase(it);
  if (pos < engines.size()) engines.erase(engines.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}
}  // namespace

// --- ShardCacheInfo ---------------------------------------------------------

ShardCacheInfo ShardCacheInfo::from_unified_shard(const UnifiedShardInfo& shard,
                                                  const reader_pool::ReaderNodeMeta& reader) {
  return ShardCacheInfo{
      {reader.addr()}, {reader.sorvel_server_addr()}, shard.range, shard.shard_id, shard.epoch, shard.seq};
}

bool ShardCacheInfo::remove_reader(std::string_view reader_addr) {
  return drop_reader(reader_addrs, sorvel_server_addrs, reader_addr);
}

ShardManifestHeader ShardCacheInfo::header() const { return make_header(shard_id, range, epoch, seq); }

// --- UnifiedShardInfo -------------------------------------------------------

namespace {
// A record and a full sync's entry name a shard by the same fields.
template <class Shard>
UnifiedShardInfo unified_of(const Shard& s) {
  // Neither source carries a placement, so the result starts without one. A caller that wants to
  // keep an existing placement has to copy it over, as update_shard does.
  return UnifiedShardInfo{s.range, s.shard_id, s.table_id, s.index_id, s.epoch, s.seq, std::nullopt};
}
}  // namespace

UnifiedShardInfo UnifiedShardInfo::from_shard_info(const ShardInfo& s) { return unified_of(s); }

UnifiedShardInfo UnifiedShardInfo::from_synced_shard(const writer::shard_event::SyncedShard& s) {
  return unified_of(s);
}

ShardManifestHeader UnifiedShardInfo::get_header() const { return make_header(shard_id, range, epoch, seq); }

bool UnifiedShardInfo::lists_reader(std::string_view reader_addr) const {
  if (!cache_allocation) return false;
  const auto& r = cache_allocation->reader_addrs;
  return std::find(r.begin(), r.end(), reader_addr) != r.end();
}

// Returns true only when the lists grew, which is what callers use to decide whether the reader
// counts need adjusting.
bool UnifiedShardInfo::add_reader(std::string reader_addr, std::string sorvel_addr) {
  if (!cache_allocation) {
    cache_allocation = ShardCacheAllocation{{std::move(reader_addr)}, {std::move(sorvel_addr)}};
    return true;
  }
  // A reader already listed is left as it is, including the server address stored beside it, so
  // repeated reports add no second entry.
  if (lists_reader(reader_addr)) return false;
  cache_allocation->reader_addrs.push_back(std::move(reader_addr));
  cache_allocation->sorvel_server_addrs.push_back(std::move(sorvel_addr));
  return true;
}

bool UnifiedShardInfo::remove_reader(std::string_view reader_addr) {
  if (!cache_allocation) return false;
  if (!drop_reader(cache_allocation->reader_addrs, cache_allocation->sorvel_server_addrs, reader_addr))
    return false;
  // The last reader's removal clears the whole allocation, because other code takes a present
  // allocation to mean that the shard is placed.
  if (cache_allocation->reader_addrs.empty()) cache_allocation.reset();
  return true;
}

std::optional<ShardCacheInfo> UnifiedShardInfo::to_shard_cache_info() const {
  if (!cache_allocation) return std::nullopt;
  return ShardCacheInfo{
      cache_allocation->reader_addrs, cache_allocation->sorvel_server_addrs, range, shard_id, epoch, seq};
}

// --- IndexMeta --------------------------------------------------------------

namespace {
// One counter serves all indexes, so an index rebuilt under the same key gets a different version
// from the one it replaces. Only uniqueness matters, not ordering against other memory, hence the
// relaxed increment.
std::atomic<uint64_t> g_index_versions{0};
uint64_t next_index_version() { return g_index_versions.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace

IndexMeta::IndexMeta(TableInfo table_info, IndexInfo index_info)
    : desc_(std::make_shared<const IndexDescriptions>(
          IndexDescriptions{std::move(table_info), std::move(index_info)})),
      version_(next_index_version()) {}

// The version travels with the contents, and the source gets a new one so that a plan made against
// it no longer matches. by_id_ points at values inside shards_; this relies on the move handing
// over the map's nodes without relocating them. The plain counters are zeroed by hand because
// moving an integer leaves it unchanged.
IndexMeta::IndexMeta(IndexMeta&& o) noexcept
    : desc_(std::move(o.desc_)),
      version_(std::exchange(o.version_, next_index_version())),
      shards_(std::move(o.shards_)),
      by_id_(std::move(o.by_id_)),
      allocs_(std::exchange(o.allocs_, 0)),
      reader_refs_(std::move(o.reader_refs_)),
      overlapping_pairs_(std::exchange(o.overlapping_pairs_, 0)) {}

IndexMeta& IndexMeta::operator=(IndexMeta&& o) noexcept {
  // Moving a container onto itself leaves its contents unspecified, so self-assignment has to stop
  // here.
  if (this == &o) return *this;
  desc_ = std::move(o.desc_);
  version_ = std::exchange(o.version_, next_index_version());
  shards_ = std::move(o.shards_);
  by_id_ = std::move(o.by_id_);
  allocs_ = std::exchange(o.allocs_, 0);
  reader_refs_ = std::move(o.reader_refs_);
  overlapping_pairs_ = std::exchange(o.overlapping_pairs_, 0);
  return *this;
}

// Makes an adoption plan computed earlier against this index unusable. Changes to the set of
// shards or to their placements must call it.
void IndexMeta::changed() { version_ = next_index_version(); }

const UnifiedShardInfo* IndexMeta::find(const RangeBound& start) const {
  auto it = shards_.find(start);
  return it == shards_.end() ? nullptr : &it->second;
}

// An id can be held at more than one start key. The smallest start wins, so the answer does not
// depend on the order in which the lookup yields equal ids: an id held at 20 and at 5 gives the
// shard at 5.
const UnifiedShardInfo* IndexMeta::find_by_id(uint64_t shard_id) const {
  auto [b, e] = by_id_.equal_range(shard_id);
  const UnifiedShardInfo* first = nullptr;
  for (auto it = b; it != e; ++it)
    if (!first || it->second->start_key() < first->start_key()) first = it->second;
  return first;
}

// Matches by address, since several entries may share the id. It must run before the shard is
// erased or overwritten, because it reads the old id through the pointer.
void IndexMeta::unindex(const UnifiedShardInfo* s) {
  auto [b, e] = by_id_.equal_range(s->shard_id);
  for (auto it = b; it != e; ++it)
    if (it->second == s) {
      by_id_.erase(it);
      return;
    }
}

void IndexMeta::account_reader(const std::string& addr, int sign) {
  auto& n = reader_refs_[addr];
  n += sign;
  allocs_ += sign;
  // Entries at zero are dropped, so a reader's presence in reader_refs_ means that some shard
  // lists it. remove_reader_everywhere depends on that for its early return.
  if (n == 0) reader_refs_.erase(addr);
}

// Counts one allocation per listed reader, not per shard: a shard with three readers moves allocs_
// by three.
void IndexMeta::account(const UnifiedShardInfo& s, int sign) {
  if (!s.cache_allocation) return;
  for (const std::string& r : s.cache_allocation->reader_addrs) account_reader(r, sign);
}

// Ends are exclusive: [0, 10) followed by [10, 20) gives 0, followed by [9, 20) gives 1. Checking
// neighbours is enough, because if a shard reaches a later start it also reaches the start right
// after its own. A total of zero pairs therefore means that no two shards overlap.
int IndexMeta::overlaps_next(Shards::const_iterator it) const {
  if (it == shards_.end()) return 0;
  auto next = std::next(it);
  return next != shards_.end() && next->first < it->second.range.end ? 1 : 0;
}

int IndexMeta::overlaps_around(Shards::const_iterator it) const {
  int n = overlaps_next(it);
  if (it != shards_.begin()) n += overlaps_next(std::prev(it));
  return n;
}

// Inserts the shard, or replaces the one at the same start key together with its placement.
void IndexMeta::put(UnifiedShardInfo shard) {
  changed();
  // Counted first, because the shard is moved into the map further down and its reader list is
  // then gone.
  account(shard, +1);
  // A full sync puts the shards of an index in start-key order: each goes
  // after the last one, whose pair with it is the only one to count.
  if (shards_.empty() || shards_.rbegin()->first < shard.start_key()) {
    // The key is copied out beforehand, since the shard itself is moved in the same call.
    RangeBound key = shard.start_key();
    auto it = shards_.emplace_hint(shards_.end(), std::move(key), std::move(shard));
    if (it != shards_.begin()) overlapping_pairs_ += overlaps_next(std::prev(it));
    by_id_.emplace(it->second.shard_id, &it->second);
    return;
  }
  auto it = shards_.find(shard.start_key());
  if (it != shards_.end()) {
    // The old range, readers and id have to leave the counts and the id lookup while they can
    // still be read; the assignment below overwrites them in place.
    overlapping_pairs_ -= overlaps_around(it);
    account(it->second, -1);
    unindex(&it->second);
    it->second = std::move(shard);
  } else {
    // The new shard comes between two neighbours that were a pair.
    auto next = shards_.lower_bound(shard.start_key());
    // Inserting [10, 15) between [0, 30) and [20, 40) first takes away their pair (-1). The count
    // around the new shard then adds one for [0, 30) reaching 10 and none for 15 against 20, so
    // the total stays at 1.
    if (next != shards_.begin()) overlapping_pairs_ -= overlaps_next(std::prev(next));
    RangeBound key = shard.start_key();
    it = shards_.emplace_hint(next, std::move(key), std::move(shard));
  }
  overlapping_pairs_ += overlaps_around(it);
  by_id_.emplace(it->second.shard_id, &it->second);
}

bool IndexMeta::erase(const RangeBound& start) {
  auto it = shards_.find(start);
  if (it == shards_.end()) return false;
  changed();
  // Pairs, readers and the id entry are taken out while the shard still exists; erasing it first
  // would leave by_id_ with a dangling pointer.
  overlapping_pairs_ -= overlaps_around(it);
  account(it->second, -1);
  unindex(&it->second);
  auto next = shards_.erase(it);
  // The neighbours on either side of the gap are now adjacent and may overlap each other.
  if (next != shards_.begin()) overlapping_pairs_ += overlaps_next(std::prev(next));
  return true;
}

// Leaves the version alone: adoption neither compares nor carries the sequence number, so a
// pending plan stays valid across appends.
bool IndexMeta::set_seq(const RangeBound& start, uint64_t seq) {
  auto it = shards_.find(start);
  if (it == shards_.end()) return false;
  it->second.seq = seq;
  return true;
}

bool IndexMeta::remove_reader_from(const RangeBound& start, std::string_view reader_addr) {
  auto it = shards_.find(start);
  // Fails before touching the version or the counts, whether the shard is absent or merely does
  // not list this reader.
  if (it == shards_.end() || !it->second.remove_reader(reader_addr)) return false;
  changed();
  account_reader(std::string(reader_addr), -1);
  return true;
}

// An empty list of ranges selects the whole index. The returned pointers refer into shards_, so
// they are usable only while the index cannot change; snapshot copies the shards before giving up
// its lock.
std::vector<const UnifiedShardInfo*> IndexMeta::find_overlapping_shards(
    const std::vector<KeyRange>& ranges) const {
  std::vector<const UnifiedShardInfo*> out;
  if (ranges.empty()) {
    out.reserve(shards_.size());
    for (const auto& [k, s] : shards_) out.push_back(&s);
    return out;
  }
  std::vector<HandleRange> wanted;
  wanted.reserve(ranges.size());
  for (const KeyRange& r : ranges) wanted.push_back(HandleRange::from_bytes(r.start_key, r.end_key));
  // The rule of HandleRange::range_overlaps_range, on bounds already converted.
  auto overlaps = [](const UnifiedShardInfo& shard, const HandleRange& r) {
    return shard.range.start < r.end && r.start < shard.range.end;
  };
  // When shards overlap, start order says nothing about how far an earlier one reaches. A long
  // shard at the front may cover the request, so each one is tested.
  if (overlapping_pairs_ > 0) {
    for (const auto& [k, s] : shards_)
      if (std::any_of(wanted.begin(), wanted.end(), [&](const HandleRange& r) { return overlaps(s, r); }))
        out.push_back(&s);
    return out;
  }
  for (const HandleRange& r : wanted) {
    // Disjoint shards: no shard before the last one starting at or before
    // the request's start reaches it, and the walk ends at the first shard
    // starting at or after the request's end.
    auto it = shards_.upper_bound(r.start);
    // With shards [0, 10), [10, 20) and [20, 30), a request for [15, 25) lands on 20. Stepping
    // back one finds the shard at 10, which contains 15.
    if (it != shards_.begin()) --it;
    for (; it != shards_.end() && it->first < r.end; ++it)
      if (overlaps(it->second, r)) out.push_back(&it->second);
  }
  // Two requested ranges can hit the same shard. Start keys are unique in the map, so sorting by
  // them puts repeated pointers side by side for unique and restores key order.
  if (ranges.size() > 1) {
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->start_key() < b->start_key(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

void IndexMeta::set_cache_allocation(const RangeBound& start, ShardCacheInfo info) {
  auto it = shards_.find(start);
  if (it == shards_.end()) return;
  changed();
  // The old readers are counted out and the new ones in, which gives the right totals whether or
  // not the shard was placed before.
  account(it->second, -1);
  it->second.cache_allocation =
      ShardCacheAllocation{std::move(info.reader_addrs), std::move(info.sorvel_server_addrs)};
  // An empty reader list is stored as no placement, the same rule as in
  // UnifiedShardInfo::remove_reader.
  if (it->second.cache_allocation->reader_addrs.empty()) it->second.cache_allocation.reset();
  account(it->second, +1);
}

bool IndexMeta::store_placement(const RangeBound& start, ShardCacheInfo info) {
  const UnifiedShardInfo* s = find(start);
  // The placement may have been worked out from an earlier view of the index. It is refused if the
  // shard is gone, was placed meanwhile, or now has another id or epoch, so an existing placement
  // is not overwritten.
  if (!s || s->cache_allocation || s->shard_id != info.shard_id || s->epoch != info.epoch) return false;
  set_cache_allocation(start, std::move(info));
  return true;
}

void IndexMeta::adopt_allocations(IndexMeta&& old) { finish_adoption(plan_adoption(old)); }

// Changes neither index: the new counts are built on copies, and the moves are only recorded as
// pointers into both. Those pointers and counts hold only while both indexes stay as they are.
IndexMeta::Adoption IndexMeta::plan_adoption(const IndexMeta& old) {
  Adoption plan;
  plan.from_version = old.version_;
  plan.reader_refs = reader_refs_;
  plan.allocs = allocs_;
  // Consecutive shards mostly list the same readers: the last entry counted
  // is tried before the hash lookup.
  const std::string* last_addr = nullptr;
  int64_t* last_count = nullptr;
  auto count = [&](const std::string& addr, int sign) {
    if (!last_addr || *last_addr != addr) {
      auto [at, _] = plan.reader_refs.try_emplace(addr, 0);
      last_addr = &at->first;
      last_count = &at->second;
    }
    *last_count += sign;
    plan.allocs += sign;
  };
  // Both maps are in start-key order: one walk over both finds the shards
  // held at the same start.
  auto here = shards_.begin();
  for (const auto& [start, was] : old.shards_) {
    if (!was.cache_allocation) continue;
    while (here != shards_.end() && here->first < start) ++here;
    if (here == shards_.end()) break;
    // The new index has no shard at this start. The cursor stays where it is, as its shard may
    // match a later old one.
    if (start < here->first) continue;
    UnifiedShardInfo& now = here->second;
    // A placement is carried over only for the same shard over the same range and epoch. The
    // sequence number may differ, so appends do not cost a shard its placement.
    if (now.shard_id != was.shard_id || now.range != was.range || now.epoch != was.epoch) continue;
    // The old placement replaces the new one, so both are counted: going from {a, b} to {b, c}
    // takes one from a, leaves b level and adds one to c.
    if (now.cache_allocation)
      for (const std::string& r : now.cache_allocation->reader_addrs) count(r, -1);
    for (const std::string& r : was.cache_allocation->reader_addrs) count(r, +1);
    plan.moves.emplace_back(&now, &was);
  }
  std::erase_if(plan.reader_refs, [](const auto& e) { return e.second == 0; });
  return plan;
}

void IndexMeta::finish_adoption(Adoption plan) {
  // Without moves the planned counts equal the current ones, so nothing needs applying and the
  // version can stay.
  if (plan.moves.empty()) return;
  changed();
  // The old index is at the planned version and is dropped after this: its
  // allocations are taken, not copied.
  for (auto& [now, was] : plan.moves)
    now->cache_allocation = std::move(const_cast<UnifiedShardInfo*>(was)->cache_allocation);
  // The counts are replaced as a whole, which is right only if this index has not changed since
  // the plan was made.
  reader_refs_ = std::move(plan.reader_refs);
  allocs_ = plan.allocs;
}

std::map<RangeBound, ShardCacheInfo> IndexMeta::get_all_cache_allocations() const {
  std::map<RangeBound, ShardCacheInfo> out;
  for (const auto& [k, s] : shards_)
    if (auto info = s.to_shard_cache_info()) out.emplace_hint(out.end(), k, std::move(*info));
  return out;
}

// Makes the index agree with what the reader says it caches: adds it to the reported shards and
// removes it from the others. The ids must be sorted for the binary search below, and free of
// duplicates so that each header stands for a different shard.
std::pair<std::vector<ShardManifestHeader>, uint64_t> IndexMeta::sync_reader_cache(
    const std::string& reader_addr, const std::string& sorvel_addr, const std::vector<uint64_t>& reported) {
  // The reported shards first: each then lists the reader.
  std::vector<ShardManifestHeader> headers;
  for (uint64_t id : reported) {
    auto* s = const_cast<UnifiedShardInfo*>(find_by_id(id));
    if (!s) continue;
    // A reader that was already listed is not counted again, but the shard is still confirmed
    // through its header.
    if (s->add_reader(reader_addr, sorvel_addr)) {
      changed();
      account_reader(reader_addr, +1);
    }
    headers.push_back(s->get_header());
  }
  // When no other shard lists the reader, there is nothing to take back.
  auto refs = reader_refs_.find(reader_addr);
  // Each header stands for a shard that now lists the reader. With 5 references and 3 headers,
  // other shards still list it and the walk is needed; with 3 and 3 it is skipped.
  if (refs == reader_refs_.end() || refs->second <= static_cast<int64_t>(headers.size()))
    return {std::move(headers), 0};
  uint64_t removed = 0;
  for (auto& [k, s] : shards_) {
    if (!s.lists_reader(reader_addr) || std::binary_search(reported.begin(), reported.end(), s.shard_id))
      continue;
    s.remove_reader(reader_addr);
    ++removed;
  }
  if (removed > 0) changed();
  for (uint64_t i = 0; i < removed; ++i) account_reader(reader_addr, -1);
  return {std::move(headers), removed};
}

uint64_t IndexMeta::remove_reader_everywhere(std::string_view reader_addr) {
  // Most of the cost is the walk over the shards, which an index that does not know the reader
  // avoids.
  if (!reader_refs_.contains(std::string(reader_addr))) return 0;
  uint64_t n = 0;
  for (auto& [k, s] : shards_)
    if (s.remove_reader(reader_addr)) ++n;
  if (n > 0) changed();
  for (uint64_t i = 0; i < n; ++i) account_reader(std::string(reader_addr), -1);
  return n;
}

// --- UnifiedMetadataManager -------------------------------------------------

namespace {
Delta totals(const IndexMeta& m) { return {static_cast<int64_t>(m.shard_count()), m.alloc_count()}; }
Delta minus(Delta a, Delta b) { return {a.shards - b.shards, a.allocs - b.allocs}; }
}  // namespace

// Placements of a replaced index are dropped, not carried over as in replace_all. Replacing 10
// shards and 4 allocations by 12 unplaced shards returns +2 and -4. If a key occurs twice, the
// later entry wins and the difference still adds up.
awaitable<Delta> UnifiedMetadataManager::replace_indexes(
    std::vector<std::pair<IndexKey, IndexMeta>> indexes) {
  auto map = co_await map_.write();
  Delta d;
  for (auto& [key, meta] : indexes) {
    auto it = map->find(key);
    if (it != map->end()) {
      d += minus({}, totals(it->second));
      it->second = std::move(meta);
    } else {
      it = map->emplace(key, std::move(meta)).first;
    }
    d += totals(it->second);
  }
  co_return d;
}

awaitable<Delta> UnifiedMetadataManager::replace_all(std::vector<std::pair<IndexKey, IndexMeta>> indexes) {
  IndexMap fresh;
  fresh.reserve(indexes.size());
  for (auto& [key, meta] : indexes) fresh.insert_or_assign(key, std::move(meta));
  // The carried-over allocations are worked out under the read lock, so
  // that queries and heartbeats go on meanwhile; under the write lock only
  // the allocations move, or, for an index that changed in between, its
  // carrying over is done again there.
  std::unordered_map<IndexKey, IndexMeta::Adoption, IndexKeyHash> plans;
  {
    auto map = co_await map_.read();
    for (auto& [key, meta] : fresh)
      if (auto it = map->find(key); it != map->end()) plans.emplace(key, meta.plan_adoption(it->second));
  }
  auto map = co_await map_.write();
  Delta d;
  for (auto& [key, old] : *map) {
    // Indexes missing from the new set are subtracted too, so their disappearance shows in the
    // result.
    d += minus({}, totals(old));
    auto it = fresh.find(key);
    if (it == fresh.end()) continue;
    auto plan = plans.find(key);
    // Equal versions also show that the plan's pointers into the old index are still good. An
    // index that was changed, replaced or added between the two locks has no matching plan and
    // takes the other branch.
    if (plan != plans.end() && plan->second.from_version == old.version())
      it->second.finish_adoption(std::move(plan->second));
    else
      it->second.adopt_allocations(std::move(old));
  }
  // Counted after the adoption, so that the carried-over allocations are included.
  for (const auto& [key, meta] : fresh) d += totals(meta);
  std::swap(*map, fresh);
  map.unlock();
  // `fresh` now holds the old mirror, dropped with no lock held.
  co_return d;
}

awaitable<Delta> UnifiedMetadataManager::initialize_index(TableInfo table_info, IndexInfo index_info) {
  // The key is built before index_info is moved into the new index.
  IndexKey key{index_info.table_id, index_info.index_id};
  std::vector<std::pair<IndexKey, IndexMeta>> one;
  one.emplace_back(key, IndexMeta(std::move(table_info), std::move(index_info)));
  co_return co_await replace_indexes(std::move(one));
}

// The descriptions are used only when the index does not exist yet; an existing one keeps its own.
awaitable<Delta> UnifiedMetadataManager::add_shard(IndexKey key, const TableInfo& table_info,
                                                   const IndexInfo& index_info, UnifiedShardInfo shard) {
  auto map = co_await map_.write();
  auto it = map->find(key);
  if (it == map->end()) it = map->emplace(key, IndexMeta(table_info, index_info)).first;
  Delta before = totals(it->second);
  it->second.put(std::move(shard));
  co_return minus(totals(it->second), before);
}

awaitable<Result<Delta>> UnifiedMetadataManager::update_shard(IndexKey key, UnifiedShardInfo shard) {
  auto map = co_await map_.write();
  auto it = map->find(key);
  if (it == map->end())
    co_return std::unexpected(Error("Index metadata not found for cache key " + index_key_text(key)));
  Delta before = totals(it->second);
  // The placement at the same start key survives the update and takes precedence over one in the
  // incoming shard. It is copied before put, which overwrites the old entry.
  if (const UnifiedShardInfo* old = it->second.find(shard.start_key()); old && old->cache_allocation)
    shard.cache_allocation = old->cache_allocation;
  it->second.put(std::move(shard));
  co_return minus(totals(it->second), before);
}

awaitable<Result<void>> UnifiedMetadataManager::update_shard_append(IndexKey key, const RangeBound& start_key,
                                                                    uint64_t new_seq) {
  auto map = co_await map_.write();
  auto it = map->find(key);
  if (it == map->end())
    co_return std::unexpected(Error("Index metadata not found for cache key " + index_key_text(key)));
  if (!it->second.set_seq(start_key, new_seq))
    co_return std::unexpected(Error("Shard not found for cache key " + index_key_text(key)));
  co_return Result<void>{};
}

awaitable<std::optional<Delta>> UnifiedMetadataManager::remove_shard(IndexKey key, uint64_t shard_id) {
  auto map = co_await map_.write();
  auto it = map->find(key);
  if (it == map->end()) co_return std::nullopt;
  const UnifiedShardInfo* s = it->second.find_by_id(shard_id);
  if (!s) co_return std::nullopt;
  Delta before = totals(it->second);
  // Copied out because erasing the shard ends the life of what s points to.
  RangeBound start = s->start_key();
  it->second.erase(start);
  co_return minus(totals(it->second), before);
}

// Ids that no index holds are left out of the result and later end up as stale. It changes
// index_hints_, so it must run under the write lock, as it does in sync_reader_cache.
std::unordered_map<IndexKey, std::vector<uint64_t>, IndexKeyHash> UnifiedMetadataManager::group_by_index(
    const IndexMap& map, const std::vector<uint64_t>& ids) {
  std::unordered_map<IndexKey, std::vector<uint64_t>, IndexKeyHash> out;
  size_t shards = 0;
  for (const auto& [key, meta] : map) shards += meta.shard_count();
  // Hints of shards long gone are dropped now and then; a hint is only a
  // first guess, so dropping them costs one walk per id at the next report.
  if (index_hints_.size() > 2 * shards + 1024) index_hints_.clear();
  for (uint64_t id : ids) {
    if (auto hint = index_hints_.find(id); hint != index_hints_.end()) {
      auto it = map.find(hint->second);
      if (it != map.end() && it->second.find_by_id(id)) {
        out[hint->second].push_back(id);
        continue;
      }
      // A wrong hint has to go before the walk, because emplace below would not overwrite it.
      index_hints_.erase(hint);
    }
    for (const auto& [key, meta] : map) {
      if (!meta.find_by_id(id)) continue;
      index_hints_.emplace(id, key);
      out[key].push_back(id);
      break;  // shard ids are unique across indexes (the table's key)
    }
  }
  return out;
}

awaitable<SyncOutcome> UnifiedMetadataManager::sync_reader_cache(
    const std::string& reader_addr, const std::string& sorvel_addr,
    const std::vector<uint64_t>& cached_shard_ids) {
  std::vector<uint64_t> reported = cached_shard_ids;
  // Sorting and removing duplicates is what IndexMeta::sync_reader_cache requires of its list.
  std::sort(reported.begin(), reported.end());
  reported.erase(std::unique(reported.begin(), reported.end()), reported.end());

  SyncOutcome out;
  auto map = co_await map_.write();
  // With many indexes, each reported id is looked up in the index that holds
  // it rather than in every index (that was most of a heartbeat's cost);
  // with a few, trying each index is cheaper than finding the one.
  constexpr size_t kFewIndexes = 4;
  const bool grouped = map->size() > kFewIndexes;
  std::unordered_map<IndexKey, std::vector<uint64_t>, IndexKeyHash> by_index;
  if (grouped) by_index = group_by_index(*map, reported);
  const std::vector<uint64_t> none;
  for (auto& [key, meta] : *map) {
    int64_t before = meta.alloc_count();
    const std::vector<uint64_t>* mine = &reported;
    if (grouped) {
      auto it = by_index.find(key);
      // An index without reported ids is still synced, with an empty list; otherwise the reader
      // would stay listed on shards there that it no longer caches.
      mine = it == by_index.end() ? &none : &it->second;
    }
    auto [headers, removed] = meta.sync_reader_cache(reader_addr, sorvel_addr, *mine);
    out.delta.allocs += meta.alloc_count() - before;
    out.removed += removed;
    if (out.confirmed.empty())
      out.confirmed = std::move(headers);
    else
      out.confirmed.insert(out.confirmed.end(), headers.begin(), headers.end());
  }
  // Fewer confirmations than reported ids means that some are unknown here. The confirmed headers
  // come in index order, so their ids are sorted before being searched.
  if (out.confirmed.size() < reported.size()) {
    std::vector<uint64_t> confirmed_ids;
    confirmed_ids.reserve(out.confirmed.size());
    for (const auto& h : out.confirmed) confirmed_ids.push_back(h.shard_id);
    std::sort(confirmed_ids.begin(), confirmed_ids.end());
    std::vector<uint64_t> stale_ids;
    for (uint64_t id : reported)
      if (!std::binary_search(confirmed_ids.begin(), confirmed_ids.end(), id)) {
        stale_ids.push_back(id);
        ShardManifestHeader h;
        // Only the id is filled in, as there is no shard to take the range, epoch or sequence
        // number from.
        h.shard_id = id;
        out.stale.push_back(std::move(h));
      }
    if (!stale_ids.empty())
      // The reader sends the list: the line shows its first ids and the
      // count of the rest, however many it reported.
      NUSK_INFO(kTarget, "Found {} stale shards for reader {}: {:?}", stale_ids.size(), reader_addr,
                debug_fmt::dbg(stale_ids));
  }
  co_return out;
}

// For callers that already hold the write lock; the overload below takes the lock and calls this
// one.
uint64_t UnifiedMetadataManager::remove_expired_reader(IndexMap& map, const std::string& reader_addr) {
  uint64_t n = 0;
  for (auto& [key, meta] : map) n += meta.remove_reader_everywhere(reader_addr);
  if (n > 0) NUSK_INFO(kTarget, "Removed {} cache allocations for expired reader {}", n, reader_addr);
  return n;
}

awaitable<uint64_t> UnifiedMetadataManager::remove_expired_reader(const std::string& reader_addr) {
  auto map = co_await map_.write();
  co_return remove_expired_reader(*map, reader_addr);
}

awaitable<std::optional<IndexSnapshot>> UnifiedMetadataManager::snapshot(
    IndexKey key, const std::vector<KeyRange>& ranges) const {
  auto map = co_await map_.read();
  auto it = map->find(key);
  // An unknown index gives no snapshot, while a known index with nothing in the ranges gives one
  // with an empty shard list.
  if (it == map->end()) co_return std::nullopt;
  IndexSnapshot snap{it->second.descriptions(), {}};
  auto selected = it->second.find_overlapping_shards(ranges);
  snap.shards.reserve(selected.size());
  for (const UnifiedShardInfo* s : selected) snap.shards.push_back(*s);
  co_return snap;
}

// Works on a map the caller has already locked for writing. The difference is read from the
// allocation count, so placements that store_placement refuses add nothing.
Delta UnifiedMetadataManager::store_new_allocations(
    IndexMap& map, IndexKey key, std::map<RangeBound, ShardCacheInfo> fresh,
    const std::function<bool(const std::string&)>& registered) {
  auto it = map.find(key);
  if (it == map.end()) return Delta{};
  int64_t before = it->second.alloc_count();
  for (auto& [start, info] : fresh) {
    // A placement on a reader that left the registry meanwhile would never
    // be stripped again.
    if (!std::all_of(info.reader_addrs.begin(), info.reader_addrs.end(), registered)) continue;
    it->second.store_placement(start, std::move(info));
  }
  return Delta{0, it->second.alloc_count() - before};
}

awaitable<bool> UnifiedMetadataManager::has_allocation(IndexKey key, const RangeBound& start) const {
  auto map = co_await map_.read();
  auto it = map->find(key);
  if (it == map->end()) co_return false;
  const UnifiedShardInfo* s = it->second.find(start);
  co_return s && s->cache_allocation.has_value();
}

awaitable<size_t> UnifiedMetadataManager::count_allocated(IndexKey key,
                                                          const std::vector<RangeBound>& starts) const {
  auto map = co_await map_.read();
  auto it = map->find(key);
  if (it == map->end()) co_return 0;
  size_t n = 0;
  for (const RangeBound& start : starts) {
    const UnifiedShardInfo* s = it->second.find(start);
    if (s && s->cache_allocation) ++n;
  }
  co_return n;
}

// Swaps shards under a single write lock, so no query sees the index half changed. Starts that are
// not present are ignored.
awaitable<Delta> UnifiedMetadataManager::replace_shards(IndexKey key, const std::vector<RangeBound>& remove,
                                                        std::vector<UnifiedShardInfo> add) {
  auto map = co_await map_.write();
  auto it = map->find(key);
  if (it == map->end()) co_return Delta{};
  Delta before = totals(it->second);
  // Removal comes first because a new shard may reuse a removed start. Splitting [0, 100) into [0,
  // 50) and [50, 100) removes 0 and adds 0 and 50, for a difference of +1; in the other order the
  // new shard at 0 would be lost.
  for (const RangeBound& start : remove) it->second.erase(start);
  for (UnifiedShardInfo& s : add) it->second.put(std::move(s));
  co_return minus(totals(it->second), before);
}

// Walks the shards themselves instead of reading the running counts, so the result does not depend
// on those having been kept in step.
awaitable<Delta> UnifiedMetadataManager::recount() const {
  auto map = co_await map_.read();
  Delta d;
  for (const auto& [key, meta] : *map)
    for (const auto& [k, s] : meta.shards()) {
      ++d.shards;
      d.allocs += static_cast<int64_t>(s.alloc_entries());
    }
  co_return d;
}

}  // namespace nusk::meta::reader::shard_cache::metadata
