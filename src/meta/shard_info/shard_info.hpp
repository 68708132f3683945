#pragma once
// The metadata record of one shard and the rules by which it changes. A change
// is first computed from a read of the record as a ShardInfoUpdate, persisted
// by the caller, and only then applied with apply_update. Splits and merges
// make new records instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/base/error.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "src/common/shard/handle_range.hpp"
#include "src/common/shard/manifest.hpp"
#include "src/config/config.hpp"
#include "src/meta/writer/cdc_mgr/cdc_mgr.hpp"
#include "src/meta/writer/common/shard_stats.hpp"
#include "src/meta/writer/compaction/compaction.hpp"

namespace nusk::meta::shard_info {

inline constexpr std::string_view kTarget = "nusk::meta::shard_info";

using nusk::common::shard::HandleRange;
using nusk::common::shard::RangeBound;
using nusk::common::shard::ShardManifest;
using nusk::common::shard::SplittableFrag;
using nusk::meta::writer::cdc_mgr::ShardBuildProgress;
using nusk::meta::writer::common::ShardStats;
using nusk::meta::writer::compaction::CompactionState;
using nusk::meta::writer::compaction::CompactionStateKey;

// The changes to one record, persisted together and then applied.
struct ShardInfoUpdate {
  std::optional<uint64_t> seq;
  std::optional<ShardBuildProgress> progress;
  std::optional<ShardManifest> manifest;
  // The compaction just recorded (already inside `progress`); not applied.
  std::optional<std::pair<CompactionStateKey, CompactionState>> compaction;
  std::optional<std::string> writer;
  uint64_t shard_id = 0;
  // Sum of the appended fragments' sizes (whole); 0 for other updates.
  uint64_t append_bytes = 0;
};

// One committed append, as published to the shard's followers.
struct ShardInfoAppendUpdate {
  uint64_t shard_id = 0;
  RangeBound start_key;
  std::vector<nusk::grpc::FragMeta> frags;
  uint64_t new_seq = 0;
  bool is_base = false;

  void fmt_debug(debug_fmt::Formatter& f) const;
};

// A delta append refused with a reply status (16: a fragment outside the range).
struct AppendRefused {
  int32_t status = 16;
};
using AppendDeltaOutcome = std::variant<ShardInfoUpdate, AppendRefused>;

struct ShardInfo {
  int64_t table_id = 0;
  int64_t index_id = 0;
  uint64_t shard_id = 0;
  HandleRange range;
  // Version of the range; raised by splits and merges.
  uint64_t epoch = 0;
  // Committed changes within this epoch.
  uint64_t seq = 0;
  ShardManifest manifest;
  // Address of the worker node that builds the shard.
  std::string writer;
  ShardBuildProgress progress;
  nusk::grpc::S3Location frag_upload_location;
  // Shared cells: a copy of the record shares them.
  ShardStats stats;

  nusk::grpc::ShardManifestHeader get_header() const;
  // Sum over the entries of size (rows: count) times share, each rounded half
  // away from zero and saturated.
  uint64_t get_total_estimated_bytes() const;
  uint64_t get_total_estimated_rows() const;
  // `lowered`: the test after an applied compaction (threshold times
  // split_by_append_factor).
  bool should_split(const nusk::config::ShardConfig& cfg, bool lowered) const;
  bool is_overlapped_with_running_compaction(const std::vector<SplittableFrag>& candidates) const;

  // An error when a fragment has no property; refused (16) when a fragment
  // lies outside the range; the first failing fragment decides.
  Result<AppendDeltaOutcome> process_append_delta(const nusk::grpc::AppendDeltaFragMetaRequest& req) const;
  // Records a compaction of `input` (a run within one level); the state's
  // start time comes from the statistics' clock.
  Result<ShardInfoUpdate> process_add_compaction(std::vector<SplittableFrag> input) const;
  Result<ShardInfoUpdate> process_apply_compaction(const CompactionStateKey& key,
                                                   const CompactionState& state,
                                                   std::vector<nusk::grpc::FragMeta> outputs) const;

  // Children for `ranges` (in key order), one writer each; epoch + n, seq 0,
  // trimmed manifests and split statistics. Missing writers are empty.
  std::vector<ShardInfo> new_from_split(const std::vector<HandleRange>& ranges,
                                        std::vector<std::string> writers) const;
  // The shard merged from `shards` (in key order, at least one).
  static Result<ShardInfo> new_from_merge(const std::vector<ShardInfo>& shards, std::string writer);

  void apply_update(ShardInfoUpdate update);

  // ShardInfo { table_id: 1, ..., manifest: 3, ..., total_bytes: 10, total_rows: 2 }
  void fmt_debug(debug_fmt::Formatter& f) const;
};

}  // namespace nusk::meta::shard_info
