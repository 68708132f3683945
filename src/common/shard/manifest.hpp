#pragma once
// The leveled manifest of one shard: every fragment of the shard in one vector
// cut into three levels by two indices,
//   base    = [0, first_l1)
//   level 1 = [first_l1, first_l0)
//   level 0 = [first_l0, size)
// and every change a shard's life makes to it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "src/common/shard/handle_range.hpp"
#include "src/common/shard/schema.hpp"
#include "src/config/config.hpp"

namespace nusk::common::shard {

inline constexpr std::string_view kTarget = "nusk::common::shard";

// Field-by-field equality of the schema records (the comparison manifests and
// compactions use to find a fragment again).
bool frag_equal(const FragMeta& a, const FragMeta& b);

// One manifest entry: a fragment with the share of it that counts for this
// shard, stamped with the change that made the entry.
struct SplittableFrag {
  FragMeta f;
  // (id of the shard that received the fragment, that shard's sequence number)
  std::pair<uint64_t, uint64_t> c{0, 0};
  double p = 1.0;

  // Fragment and share; the stamp takes no part.
  bool operator==(const SplittableFrag& o) const { return p == o.p && frag_equal(f, o.f); }

  // SF { p: 1.0, c: (1, 2), path: "x", stats: (10, 3, 1), range: "01..09", mid: "05", d: false }
  std::string log_form() const;
};

// Bytes (size) and rows (count) of a fragment list, each entry's figure times
// its share, rounded half away from zero and saturated, summed (saturating).
// An entry without property counts 0.
uint64_t estimated_bytes(const std::vector<SplittableFrag>& frags);
uint64_t estimated_rows(const std::vector<SplittableFrag>& frags);

// "[e1, e2, ...]" in the entry log form.
std::string frags_log_form(const std::vector<SplittableFrag>& frags);

struct ShardManifest {
  std::vector<SplittableFrag> fragments;
  uint64_t first_l0 = 0;
  uint64_t first_l1 = 0;

  bool operator==(const ShardManifest&) const = default;

  // Level bounds clamped to the invariant first_l1 <= first_l0 <= size, so a
  // stored manifest with broken indices never indexes out of range.
  size_t l1_begin() const;
  size_t l0_begin() const;
  size_t base_count() const { return l1_begin(); }
  size_t l1_count() const { return l0_begin() - l1_begin(); }
  size_t l0_count() const { return fragments.size() - l0_begin(); }

  std::vector<SplittableFrag> l0_cloned() const;
  std::vector<SplittableFrag> l1_cloned() const;

  // "[base],first_l1[l1],first_l0[l0]", e.g. [3],3[2],5[4].
  std::string describe_level() const;

  // New level-0 entries at the end, share 1.0, stamped `c`.
  void append_delta_fragments(std::vector<FragMeta> frags, std::pair<uint64_t, uint64_t> c);
  // New base entries before the old ones, in the given order; both indices
  // move up by their number.
  void append_base_fragments(std::vector<FragMeta> frags, std::pair<uint64_t, uint64_t> c);

  // Replaces the run of a finished compaction's input entries (as recorded
  // when it was scheduled) by its output entries. The run must start where the
  // first input path stands, lie within one level and still equal the
  // recorded entries. On failure the manifest is unchanged.
  Status splice(const std::vector<SplittableFrag>& input, std::vector<SplittableFrag> output);

  // Cuts the manifest down to the entries overlapping `range`, one of n split
  // children: an entry reaching outside the range keeps share p / n.
  void trim_fragments(const HandleRange& range, uint64_t n);

  // Appends another shard's entries (bases first, everything else into
  // level 0); fails without change when a fragment of one overlaps a
  // fragment of the other.
  Status merge(const ShardManifest& other);

  // At most one split key: the middle handle of the first entry (base first)
  // that lies strictly inside `range`.
  std::vector<std::string> compute_split_points(const HandleRange& range) const;

  bool should_compact_l1(const nusk::config::LeveledCompactionConfig& cfg) const;

  // ShardManifest { fragments: [...], first_l0: 0, first_l1: 0 }
  std::string log_form() const;
};

}  // namespace nusk::common::shard
