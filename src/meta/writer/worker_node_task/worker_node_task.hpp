#pragma once
// The shard placements that the scheduling side hands to the worker node
// manager, one worker at a time.

#include <cstdint>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "src/meta/writer/cdc_mgr/cdc_mgr.hpp"
#include "src/meta/writer/common/shard_stats.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"

namespace nusk::meta::writer::worker_node_task {

// One shard to place on a worker node.
struct ModifyShardTaskAdd {
  grpc::ShardManifestHeader header;
  cdc_mgr::ShardBuildProgress progress;
  grpc::S3Location frag_upload_location;
  // Shared with the shard record: the same counters, not copies.
  common::ShardStats stats;
  fts_index::FTSIndexRef index;
  // A scheduling decision places the shard here (false: a restored placement).
  bool newly_placed = false;
};

// One shard to take away from a worker node.
struct ModifyShardTaskRemove {
  uint64_t shard_id = 0;
};

}  // namespace nusk::meta::writer::worker_node_task
