#pragma once
// Build progress of a shard: how far its fragments have caught up with the
// change-data files of its table, and the compactions running on it. Only the
// file name is stored (the `progress` column of a shard row).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "src/meta/writer/compaction/compaction.hpp"

namespace nusk::meta::writer::cdc_mgr {

inline constexpr std::string_view kTarget = "nusk::meta::writer::cdc_mgr";

using nusk::meta::writer::compaction::CompactionState;
using nusk::meta::writer::compaction::CompactionStateKey;

// The sequence number of a change-data file name, ".../CDC<digits>.json".
Result<uint64_t> get_cdc_seq(std::string_view name);

struct ShardBuildProgress {
  // Name of the last change-data file the shard's fragments contain; empty
  // when none is known.
  std::string cdc_s3_last_file;
  std::unordered_map<CompactionStateKey, CompactionState> compaction_state;

  bool operator==(const ShardBuildProgress&) const = default;

  // The file name of a shard merged from this one and `other`: the one with
  // the smaller sequence number (this one on a tie); empty when either is
  // empty or either name has no sequence number.
  void merge(const ShardBuildProgress& other);

  // ShardBuildProgress { cdc_s3_last_file: "x", compaction_state: {CK {..}: CompactionState {..}} }
  void fmt_debug(debug_fmt::Formatter& f) const;
};

// The stored document, {"cdc_s3_last_file":"..."}; running compactions are
// never stored.
std::string write_progress_document(const ShardBuildProgress& p);
// Object or one-element array; the result has no running compactions.
Result<ShardBuildProgress> read_progress_document(std::string_view text);

}  // namespace nusk::meta::writer::cdc_mgr
