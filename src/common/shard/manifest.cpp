/*
 * Keeps the leveled fragment list of a shard consistent while fragments are appended, compacted,
 * split and merged. Levels are only positions in one vector, so an operation that inserts or
 * removes entries ahead of an index must move first_l1 and first_l0 with it. Level lookups go
 * through l1_begin and l0_begin, which clamp the stored indices first. splice and merge finish
 * their checks before they write, which is what leaves the manifest as it was on an error.
 */
#include "src/common/shard/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/log/log.hpp"
#include "src/common/shard/numeric.hpp"

namespace nusk::common::shard {

namespace {

// Unsigned addition wraps, and a wrapped sum is smaller than either operand: max + 2 gives 1,
// which is below a, so max is returned.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// Closed handle intervals from raw bytes: an empty min is -inf, an empty max
// is +inf. "start <= end" then holds when either is unbounded.
bool start_le_end(std::string_view start, std::string_view end) {
  return start.empty() || end.empty() || start <= end;
}

// Closed intervals overlap when each one starts no later than the other ends: [a, b] and [b, c]
// meet at b, while [a, b] and [ba, c] fail because "ba" > "b".
bool frags_overlap(const SplittableFrag& a, const SplittableFrag& b) {
  // An entry without its handles cannot be shown apart from any other.
  if (!a.f.property || !b.f.property) return true;
  const auto& pa = *a.f.property;
  const auto& pb = *b.f.property;
  return start_le_end(pa.min_handle, pb.max_handle) && start_le_end(pb.min_handle, pa.max_handle);
}

// Whether any entry of `a` overlaps any entry of `b`, in O((n + m) log(n + m))
// for well-formed intervals. Falls back to `nullopt` (unknown) otherwise.
std::optional<bool> any_overlap_fast(const std::vector<SplittableFrag>& a,
                                     const std::vector<SplittableFrag>& b) {
  struct Item {
    std::string_view start, end;
    int side;
  };
  // The items hold views into the handles of both lists, so neither list may change while the
  // sweep runs.
  std::vector<Item> items;
  items.reserve(a.size() + b.size());
  for (int side = 0; side < 2; ++side) {
    for (const auto& e : side == 0 ? a : b) {
      // An entry without handles conflicts with any entry on the other side, but with nothing if
      // that side is empty; the pairwise check settles both cases.
      if (!e.f.property) return std::nullopt;
      const auto& p = *e.f.property;
      // The sweep needs start <= end for each item, so an inverted interval such as [d, b] also
      // goes to the pairwise check.
      if (!start_le_end(p.min_handle, p.max_handle)) return std::nullopt;
      items.push_back({p.min_handle, p.max_handle, side});
    }
  }
  // Starts order as plain bytes: the empty start (-inf) is the smallest.
  std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.start < y.start; });
  // The furthest end seen so far on each side. The flag is separate because an empty end already
  // means +inf and can't also mean that nothing was seen.
  struct MaxEnd {
    bool set = false;
    std::string_view end;  // empty: +inf
  } max_end[2];
  for (const auto& it : items) {
    const auto& other = max_end[1 - it.side];
    // Earlier items start no later than this one, so comparing with the other side's furthest end
    // is enough. With [a, c] on one side and [b, d] on the other, b arrives second and b <= c
    // reports an overlap.
    if (other.set && start_le_end(it.start, other.end)) return true;
    auto& mine = max_end[it.side];
    if (!mine.set) {
      // An end that is already +inf stays; otherwise +inf or a larger key replaces it.
      mine = {true, it.end};
    } else if (!mine.end.empty() && (it.end.empty() || it.end > mine.end)) {
      mine.end = it.end;
    }
  }
  return false;
}

// Strict comparison with a real key. The infinities must be ruled out before the dereference, as
// key_bytes returns nullptr for them.
bool bound_lt_key(const RangeBound& b, std::string_view key) {
  if (b.is_neg_inf()) return true;
  if (b.is_pos_inf()) return false;
  return std::string_view(*b.key_bytes()) < key;
}

bool key_lt_bound(std::string_view key, const RangeBound& b) {
  if (b.is_pos_inf()) return true;
  if (b.is_neg_inf()) return false;
  return key < std::string_view(*b.key_bytes());
}

}  // namespace

bool frag_equal(const FragMeta& a, const FragMeta& b) { return a == b; }

std::string SplittableFrag::log_form() const {
  std::string out = fmt::format("SF {{ p: {}, c: ({}, {}), path: {}, ", debug_fmt::format_f64(p), c.first,
                                c.second, debug_fmt::to_debug_string(f.frag_path));
  // Without property the range and mid parts are left out, but the segment count is still printed.
  if (f.property) {
    const auto& pr = *f.property;
    out += fmt::format("stats: ({}, {}, {}), range: \"{}..{}\", mid: \"{}\", ", pr.size, pr.count,
                       f.segs.size(), debug_fmt::to_hex(pr.min_handle), debug_fmt::to_hex(pr.max_handle),
                       debug_fmt::to_hex(pr.mid_handle));
  } else {
    out += fmt::format("stats: (0, 0, {}), ", f.segs.size());
  }
  out += fmt::format("d: {} }}", f.has_deleted_set);
  return out;
}

// A size of 3 with share 0.5 counts as 2, because each entry is rounded before it is added. Sizes
// above 2^53 lose their low bits in the conversion to double.
uint64_t estimated_bytes(const std::vector<SplittableFrag>& frags) {
  uint64_t sum = 0;
  for (const auto& e : frags)
    if (e.f.property) sum = sat_add(sum, round_saturating_u64(static_cast<double>(e.f.property->size) * e.p));
  return sum;
}

uint64_t estimated_rows(const std::vector<SplittableFrag>& frags) {
  uint64_t sum = 0;
  for (const auto& e : frags)
    if (e.f.property)
      sum = sat_add(sum, round_saturating_u64(static_cast<double>(e.f.property->count) * e.p));
  return sum;
}

std::string frags_log_form(const std::vector<SplittableFrag>& frags) {
  std::string out = "[";
  for (size_t i = 0; i < frags.size(); ++i) {
    if (i) out += ", ";
    out += frags[i].log_form();
  }
  out += "]";
  return out;
}

size_t ShardManifest::l0_begin() const {
  return static_cast<size_t>(std::min<uint64_t>(first_l0, fragments.size()));
}

// Clamps against the clamped level-0 start, not the raw index: with 3 fragments, first_l0 = 7 and
// first_l1 = 9 both become 3, leaving everything in base.
size_t ShardManifest::l1_begin() const {
  return static_cast<size_t>(std::min<uint64_t>(first_l1, l0_begin()));
}

std::vector<SplittableFrag> ShardManifest::l0_cloned() const {
  return {fragments.begin() + static_cast<ptrdiff_t>(l0_begin()), fragments.end()};
}

std::vector<SplittableFrag> ShardManifest::l1_cloned() const {
  return {fragments.begin() + static_cast<ptrdiff_t>(l1_begin()),
          fragments.begin() + static_cast<ptrdiff_t>(l0_begin())};
}

std::string ShardManifest::describe_level() const {
  return fmt::format("[{}],{}[{}],{}[{}]", base_count(), l1_begin(), l1_count(), l0_begin(), l0_count());
}

void ShardManifest::append_delta_fragments(std::vector<FragMeta> frags, std::pair<uint64_t, uint64_t> c) {
  fragments.reserve(fragments.size() + frags.size());
  // Entries added at the end lie in level 0 without any index change.
  for (auto& f : frags) fragments.push_back(SplittableFrag{std::move(f), c, 1.0});
}

void ShardManifest::append_base_fragments(std::vector<FragMeta> frags, std::pair<uint64_t, uint64_t> c) {
  std::vector<SplittableFrag> added;
  added.reserve(frags.size());
  for (auto& f : frags) added.push_back(SplittableFrag{std::move(f), c, 1.0});
  fragments.insert(fragments.begin(), std::make_move_iterator(added.begin()),
                   std::make_move_iterator(added.end()));
  first_l0 += added.size();
  first_l1 += added.size();
}

Status ShardManifest::splice(const std::vector<SplittableFrag>& input, std::vector<SplittableFrag> output) {
  // Reads output when called, so it may only be used before output is moved into the manifest.
  auto not_match = [&] {
    return make_error("shard_manifest: splice input not match, fragments " + frags_log_form(input) +
                      ", output=" + frags_log_form(output));
  };
  if (input.empty()) return not_match();
  const std::string& first_path = input.front().f.frag_path;
  // Takes the first entry with this path; if the path occurs again later, that later position
  // isn't tried.
  auto found = std::find_if(fragments.begin(), fragments.end(),
                            [&](const SplittableFrag& e) { return e.f.frag_path == first_path; });
  if (found == fragments.end()) return not_match();
  size_t j = static_cast<size_t>(found - fragments.begin());
  size_t t = j + input.size();
  size_t b1 = l1_begin(), b0 = l0_begin();
  enum { kBase, kL1, kL0 } level;
  // Places the run [j, t) in one level. A run that crosses an index is refused, since its output
  // would have no single level to go to.
  if (t <= b1) {
    level = kBase;
  } else if (j >= b1 && t <= b0) {
    level = kL1;
  } else if (j >= b0) {
    level = kL0;
  } else {
    return make_error(fmt::format(
        "shard_manifest: can't splice between two layers, input={}, range: [{}..{}], l0_offset={}, frags={}",
        frags_log_form(input), j, t, first_l0, frags_log_form(fragments)));
  }
  // Must come before the comparison, which would otherwise index past the end of the vector.
  if (t > fragments.size()) return not_match();
  for (size_t i = 0; i < input.size(); ++i) {
    // Compares fragment and share but not the stamp, so an entry whose share was cut by a trim
    // since scheduling no longer matches.
    if (!(fragments[j + i] == input[i])) {
      std::vector<SplittableFrag> removed(fragments.begin() + static_cast<ptrdiff_t>(j),
                                          fragments.begin() + static_cast<ptrdiff_t>(t));
      return make_error("shard_manifest: splice input not match, fragments " + frags_log_form(input) +
                        " removed fragments=" + frags_log_form(removed));
    }
  }
  size_t k = output.size(), r = input.size();
  // A level-0 compaction takes the oldest level-0 entries; its output always
  // joins the end of level 1, whatever entries precede the run in level 0.
  size_t at = level == kL0 ? b0 : j;
  // The insert position is never beyond j, so erasing first doesn't shift it.
  fragments.erase(fragments.begin() + static_cast<ptrdiff_t>(j),
                  fragments.begin() + static_cast<ptrdiff_t>(t));
  fragments.insert(fragments.begin() + static_cast<ptrdiff_t>(at), std::make_move_iterator(output.begin()),
                   std::make_move_iterator(output.end()));
  switch (level) {
    case kBase:
      // The run lies below the index, so b1 >= r; adding k before subtracting r keeps the unsigned
      // result from wrapping.
      first_l1 = b1 + k - r;
      first_l0 = b0 + k - r;
      break;
    case kL1:
      first_l1 = b1;
      first_l0 = b0 + k - r;
      break;
    case kL0:
      first_l1 = b1;
      // Only the output is counted, as the removed run lay above the index. With b1 = 3, b0 = 5, a
      // run of two at 6 and one output entry, the output lands at 5, first_l0 becomes 6 and level
      // 1 is [3, 6).
      first_l0 = b0 + k;
      break;
  }
  return {};
}

void ShardManifest::trim_fragments(const HandleRange& range, uint64_t n) {
  // A split has at least one child; 0 would turn shares into infinities.
  double div = static_cast<double>(std::max<uint64_t>(n, 1));
  size_t b1 = l1_begin(), b0 = l0_begin();
  std::vector<SplittableFrag> kept;
  kept.reserve(fragments.size());
  size_t kept_base = 0, kept_l1 = 0;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const SplittableFrag& e = fragments[i];
    double p = e.p;
    if (e.f.property) {
      const auto& pr = *e.f.property;
      if (!range.range_overlaps_minmax(pr.min_handle, pr.max_handle)) continue;
      // A max equal to the range's end already reaches outside. An empty max is +inf and is never
      // contained, so such an entry is divided even for the whole key space.
      if (!range.range_contains_minmax(HandleRange::minmax(pr.min_handle, pr.max_handle))) p = e.p / div;
    } else {
      // Without handles the entry may reach any child: every child keeps a share.
      p = e.p / div;
    }
    if (i < b1) {
      ++kept_base;
    } else if (i < b0) {
      ++kept_l1;
    }
    kept.push_back(SplittableFrag{e.f, e.c, p});
  }
  if (kept.empty()) {
    NUSK_DEBUG(kTarget, "trim to empty, new_range={}, prev_fragments={}", range, frags_log_form(fragments));
  }
  fragments = std::move(kept);
  first_l1 = kept_base;
  first_l0 = kept_base + kept_l1;
}

// Both shards' level-1 and level-0 entries end up in level 0, so level 1 is empty afterwards. A
// base of 2 plus 3 others merged with a base of 1 plus 2 others gives runs of 2, 1, 3, 2 and both
// indices at 3.
Status ShardManifest::merge(const ShardManifest& other) {
  auto fast = any_overlap_fast(fragments, other.fragments);
  // A proven absence of overlap skips the quadratic scan. Otherwise the scan decides, and it also
  // finds the pair to name in the error.
  if (!fast || *fast) {
    for (const auto& a : fragments)
      for (const auto& b : other.fragments)
        if (frags_overlap(a, b))
          return make_error("fragments overlapped: " + a.log_form() + " <====> " + b.log_form());
  }
  size_t a1 = l1_begin(), o1 = other.l1_begin();
  std::vector<SplittableFrag> out;
  out.reserve(fragments.size() + other.fragments.size());
  // Moves this manifest's entries out, so it may run only after the overlap check has passed; the
  // other shard's entries are copied.
  auto mine = [&](size_t from, size_t to) {
    out.insert(out.end(), std::make_move_iterator(fragments.begin() + static_cast<ptrdiff_t>(from)),
               std::make_move_iterator(fragments.begin() + static_cast<ptrdiff_t>(to)));
  };
  auto theirs = [&](size_t from, size_t to) {
    out.insert(out.end(), other.fragments.begin() + static_cast<ptrdiff_t>(from),
               other.fragments.begin() + static_cast<ptrdiff_t>(to));
  };
  mine(0, a1);
  theirs(0, o1);
  mine(a1, fragments.size());
  theirs(o1, other.fragments.size());
  fragments = std::move(out);
  first_l1 = first_l0 = a1 + o1;
  return {};
}

std::vector<std::string> ShardManifest::compute_split_points(const HandleRange& range) const {
  for (const auto& e : fragments) {
    if (!e.f.property) continue;
    const std::string& mid = e.f.property->mid_handle;
    // An empty key would be stored as an unbounded end; it can't cut a range.
    if (mid.empty()) continue;
    // Both comparisons are strict because a cut at the start would leave the lower child [start,
    // start) without keys. For [b, d), a middle handle "b" is passed over and "c" is returned.
    if (bound_lt_key(range.start, mid) && key_lt_bound(mid, range.end)) return {mid};
  }
  return {};
}

// A limit of 0 turns its trigger off. The limits differ at equality: 4 fragments reach a fragment
// limit of 4, but 10 segments don't exceed a segment limit of 10.
bool ShardManifest::should_compact_l1(const nusk::config::LeveledCompactionConfig& cfg) const {
  if (cfg.l1_compaction_fragments != 0 && l1_count() >= cfg.l1_compaction_fragments) return true;
  if (cfg.l1_compaction_segs != 0) {
    uint64_t segs = 0;
    for (size_t i = l1_begin(); i < l0_begin(); ++i) segs += fragments[i].f.segs.size();
    return segs > cfg.l1_compaction_segs;
  }
  return false;
}

std::string ShardManifest::log_form() const {
  return fmt::format("ShardManifest {{ fragments: {}, first_l0: {}, first_l1: {} }}",
                     frags_log_form(fragments), first_l0, first_l1);
}

}  // namespace nusk::common::shard
