#pragma once
// Running compactions of a shard: the recorded state, its key (derived the
// same way from the state, from the request sent to the worker and from the
// worker's finish report) and the figures of an applied compaction.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "src/common/shard/handle_range.hpp"
#include "src/common/shard/manifest.hpp"
#include "src/meta/writer/common/wall_time.hpp"

namespace nusk::meta::writer::compaction {

using nusk::common::shard::HandleRange;
using nusk::common::shard::SplittableFrag;
using nusk::meta::writer::common::WallTime;

struct CompactionStateKey {
  std::string first_frag;
  std::string last_frag;
  std::string worker;
  uint64_t shard_id = 0;
  uint64_t seq = 0;

  bool operator==(const CompactionStateKey&) const = default;

  // Keys of the request sent to a worker and of the worker's finish report;
  // none when the message carries no shard header.
  static std::optional<CompactionStateKey> from_request(const nusk::grpc::CompactFragRequest& req);
  static std::optional<CompactionStateKey> from_request(const nusk::grpc::FinishCompactFragRequest& req);

  // CK { shard_id: 1, seq: 2, frags: "a..b", worker: "w" }
  void fmt_debug(debug_fmt::Formatter& f) const;
};

struct CompactionStateKeyHash {
  size_t operator()(const CompactionStateKey& k) const;
};

struct CompactionState {
  uint64_t shard_id = 0;
  int64_t table_id = 0;
  int64_t index_id = 0;
  uint64_t epoch = 0;
  uint64_t seq = 0;
  WallTime start_time{};
  std::string worker;
  nusk::grpc::S3Location upload_location;
  std::vector<SplittableFrag> input_frags;
  HandleRange range;
  uint64_t offset = 0;
  // 0 = level 0, 1 = level 1, 2 = base
  std::optional<uint8_t> level;
  // entries of base, level 1 and level 0 when scheduled
  std::array<uint64_t, 3> lvls{0, 0, 0};

  bool operator==(const CompactionState&) const = default;

  // frag_path of the first / last input fragment, "empty" when none.
  std::string get_first_name() const;
  std::string get_last_name() const;
  CompactionStateKey get_compaction_state_key() const;
  // Whole milliseconds since the Unix epoch (0 for a time before it).
  uint64_t start_time_ms() const;
  // (table,index,shard,seq,first[offset]..[count]..last,L"level"),first..last
  std::string to_short_string() const;

  void fmt_debug(debug_fmt::Formatter& f) const;
};

// A finished compaction being applied: the running state and the worker's
// outputs. Speeds are KB (1,024 bytes) per second from start_time to `now`.
struct AppliedCompactionState {
  CompactionState state;
  std::vector<nusk::grpc::FragMeta> output_frags;

  double compute_compaction_speed(WallTime now) const;
  double compute_effective_speed(WallTime now) const;
  std::string describe_compaction(WallTime now) const;

  // KB of the inputs (taken whole) and of the outputs; a fragment without
  // property counts 0.
  double input_kb() const;
  double output_kb() const;
};

}  // namespace nusk::meta::writer::compaction

template <>
struct std::hash<nusk::meta::writer::compaction::CompactionStateKey>
    : nusk::meta::writer::compaction::CompactionStateKeyHash {};
