#pragma once
// The configuration file of the meta service: one TOML document with seven
// top-level texts and lists and six sections. Every record is a plain value;
// copies share nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/nusk_system/src/readable.hpp"
#include "platform/base/error.hpp"

namespace nusk::config {

using nusk_system::readable::ReadableDuration;
using nusk_system::readable::ReadableSize;

// Section `s3`: the object storage handed to worker nodes and import clients.
// Every key is required.
struct S3ConfigWithBucket {
  std::string endpoint;
  std::string region;
  std::string access_key;
  std::string secret_key;
  bool use_path_style = false;
  std::string bucket;
  std::string prefix;

  bool operator==(const S3ConfigWithBucket&) const = default;
};

// Section `worker_node`: the worker health check. Both keys are required when
// the section is given; these defaults stand for an absent section.
struct WorkerNodeConfig {
  ReadableDuration health_check_interval = ReadableDuration::from_secs(5);
  ReadableDuration worker_node_down_timeout = ReadableDuration::from_secs(30);

  bool operator==(const WorkerNodeConfig&) const = default;
};

// Section `metrics`: has no keys.
struct MetricsConfig {
  bool operator==(const MetricsConfig&) const = default;
};

// Table `shard.leveled_compaction`: compaction triggers per level; 0 turns a
// test off. All keys are required when the table is given.
struct LeveledCompactionConfig {
  uint64_t l0_compaction_fragments = 10;
  uint64_t l0_compaction_segs = 0;
  uint64_t l1_compaction_fragments = 10;
  uint64_t l1_compaction_segs = 0;

  bool operator==(const LeveledCompactionConfig&) const = default;
};

// Table `shard.merge_strategy`. All keys are required when the table is given.
struct MergeStrategyConfig {
  uint64_t merge_check_tick = 3;
  double merge_threshold = 0.2;
  double write_qps = 0.01;

  bool operator==(const MergeStrategyConfig&) const = default;
};

// Section `shard` (required as a whole; every key inside has a default).
struct ShardConfig {
  ReadableSize max_size = ReadableSize::gib(4);
  bool auto_compaction = true;
  int64_t compaction_concurrency_shard = 2;  // negative: no limit
  double split_threshold = 0.75;
  double split_by_append_factor = 0.5;
  bool enable_split = true;
  LeveledCompactionConfig leveled_compaction;
  bool enable_merge = true;
  MergeStrategyConfig merge_strategy;
  ReadableDuration patrol_interval = ReadableDuration::from_secs(10);
  uint64_t shard_no_heartbeat_tick = 4;
  uint64_t shard_scheduler_runner_cnt = 0;

  // ceil(max_size * split_threshold): a shard at least this big is split.
  uint64_t split_threshold_bytes() const;
  // The lowered split test's bound, in floating point:
  // split_threshold_bytes() * split_by_append_factor.
  double lowered_split_threshold_bytes() const;
  // The split test: full form (after an append) or lowered form (after a
  // finished compaction).
  bool should_split(uint64_t estimated_bytes, bool lowered) const;
  // ceil(max_size * merge_threshold): a shard below this may be merged.
  uint64_t merge_candidate_bytes() const;
  // ceil(max_size * split_threshold * 0.8): the largest combined size of
  // shards merged into one.
  uint64_t merge_size_bound_bytes() const;
  // Whether compactions may be scheduled while `running` compactions run.
  bool compaction_allowed(uint64_t running) const;
  // patrol_interval in whole milliseconds.
  uint64_t patrol_interval_ms() const;
  // patrol_interval_ms() * shard_no_heartbeat_tick, saturating: a shard whose
  // last covering heartbeat is older than this is rescheduled.
  uint64_t no_heartbeat_limit_ms() const;

  bool operator==(const ShardConfig&) const = default;
};

// Section `reader_pool` (optional; all three keys required when given).
// Declared order is the positional order.
struct ReaderPoolConfig {
  uint64_t ttl_seconds = 30;
  uint64_t cleanup_interval_seconds = 10;
  std::string scheduling_strategy = "round_robin";

  bool operator==(const ReaderPoolConfig&) const = default;
};

// Section `cache_scheduling` (optional; all three keys required when given).
struct CacheSchedulingConfig {
  std::string strategy = "round_robin";
  uint64_t max_retry_attempts = 3;
  uint64_t warmup_timeout_ms = 5000;

  // "round_robin" or "roundrobin" in any letter case select the round-robin
  // reader choice; every other text selects the random choice.
  bool is_round_robin() const;

  bool operator==(const CacheSchedulingConfig&) const = default;
};

struct MetaServiceConfig {
  std::vector<std::string> zemra_servers{"mysql://root@localhost:4000"};
  std::string cert_path;
  std::string addr = "http://127.0.0.1:8500";
  std::string advertise_addr = "http://127.0.0.1:8500";
  std::string status_addr;  // empty: no status server
  std::string advertise_status_addr;
  std::string kx_addr = "http://127.0.0.1:2379";
  // Empty only until loaded: load() puts the defaults in for an absent section.
  std::optional<ReaderPoolConfig> reader_pool;
  std::optional<CacheSchedulingConfig> cache_scheduling;
  S3ConfigWithBucket s3;
  ShardConfig shard;
  WorkerNodeConfig worker_node;
  MetricsConfig metrics;

  // Reads and maps the file at `path` (relative to the working directory).
  // Errors: "cannot read the configuration file <path>" caused by the file
  // read's own text, or the TOML reader's report (position, quoted line,
  // message, key path). Keys outside the schema are ignored; given
  // `unknown_keys`, it receives their paths ("status_adr", "s3.regoin") in
  // document order, those of the free-form `metrics` section left out.
  static nusk::Result<MetaServiceConfig> load(const std::string& path,
                                              std::vector<std::string>* unknown_keys = nullptr);
  // The same mapping over a document already in memory.
  static nusk::Result<MetaServiceConfig> from_toml_str(std::string_view text,
                                                       std::vector<std::string>* unknown_keys = nullptr);

  bool operator==(const MetaServiceConfig&) const = default;
};

}  // namespace nusk::config
