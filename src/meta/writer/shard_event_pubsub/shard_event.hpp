#pragma once
// The changes of the writer side's shards, as announced to the reader side.
// Every ShardInfo inside an event is a copy taken when it was published; a
// full sync carries less of each record (SyncedShard).

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "src/meta/shard_info/shard_info.hpp"

namespace nusk::meta::writer::shard_event {

using shard_info::ShardInfo;
using shard_info::ShardInfoAppendUpdate;

// What a full sync tells of one shard: its ids, its range and its version,
// the whole of what the reader side keeps of a record. A full sync names
// every shard of the service, and whole records (manifests, build progress,
// upload locations) beside the running maps' own would nearly double the
// memory the service needs at start-up.
struct SyncedShard {
  SyncedShard() = default;
  // Implicit: a record stands for what a full sync tells of it.
  SyncedShard(const ShardInfo& s)
      : table_id(s.table_id),
        index_id(s.index_id),
        shard_id(s.shard_id),
        range(s.range),
        epoch(s.epoch),
        seq(s.seq) {}

  int64_t table_id = 0;
  int64_t index_id = 0;
  uint64_t shard_id = 0;
  shard_info::HandleRange range;
  uint64_t epoch = 0;
  uint64_t seq = 0;
};

// The index an event concerns.
struct ShardEventIndexInfo {
  grpc::TableInfo table_info;
  grpc::IndexInfo index_info;
};

struct ShardEvent {
  // The complete set of indexes and shards (the restore, and the answer to a
  // subscriber that fell behind).
  struct FullSync {
    FullSync() = default;
    FullSync(std::vector<ShardEventIndexInfo> i, std::vector<SyncedShard> s)
        : indexes(std::move(i)), shards(std::make_shared<const std::vector<SyncedShard>>(std::move(s))) {}
    std::vector<ShardEventIndexInfo> indexes;
    // One list shared by the ring and every receiver: each holds a copy of
    // the event, and a large service has hundreds of thousands of shards.
    std::shared_ptr<const std::vector<SyncedShard>> shards =
        std::make_shared<const std::vector<SyncedShard>>();
  };
  struct Add {
    ShardEventIndexInfo index;
    ShardInfo shard;
  };
  struct Remove {
    ShardEventIndexInfo index;
    uint64_t shard_id = 0;
  };
  // The record changed; its key range did not.
  struct Update {
    ShardEventIndexInfo index;
    ShardInfo shard;
  };
  struct Append {
    ShardEventIndexInfo index;
    ShardInfoAppendUpdate update;
  };
  struct Split {
    ShardEventIndexInfo index;
    ShardInfo old_shard;
    std::vector<ShardInfo> new_shards;
  };
  struct Merge {
    ShardEventIndexInfo index;
    std::vector<ShardInfo> old_shards;
    ShardInfo new_shard;
  };
  // End of the stream; the subscriber loop consumes it itself.
  struct Stop {};

  using Kind = std::variant<FullSync, Add, Remove, Update, Append, Split, Merge, Stop>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> ShardEvent(K&& k) : kind(std::forward<K>(k)) {}

  bool is_stop() const { return std::holds_alternative<Stop>(kind); }
  // "FullSync", "Add", ... for log lines.
  std::string_view name() const;

  Kind kind;
};

}  // namespace nusk::meta::writer::shard_event
