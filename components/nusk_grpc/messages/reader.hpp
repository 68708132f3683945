/*
 * Pairs plain structs with tag tables that the generic codec walks, so one shard's description
 * travels whole in a single request.
 */
#pragma once
// Messages of reader.ReaderService (WarmupShard), which the meta service
// calls on its reader nodes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "components/nusk_grpc/messages/schema.hpp"

namespace nusk::grpc::reader {

// Sub-messages are optional, so an absent header differs from one whose fields are zero; check
// before dereferencing.
struct WarmupShardRequest {
  std::optional<ShardManifestHeader> shard{};
  std::optional<IndexInfo> index_info{};
  std::optional<TableInfo> table_info{};
  std::string s3_bucket{};
  std::vector<FragMeta> frag_metas{};

  bool operator==(const WarmupShardRequest&) const = default;
  NUSK_PROTO_MESSAGE(WarmupShardRequest, NUSK_PROTO_FIELD(1, shard, Message),
                     NUSK_PROTO_FIELD(2, index_info, Message), NUSK_PROTO_FIELD(3, table_info, Message),
                     NUSK_PROTO_FIELD(4, s3_bucket, String), NUSK_PROTO_FIELD(5, frag_metas, Message));
};

// Starts as status 0 with empty text; neither field tracks presence, so an unset status reads as
// 0.
struct WarmupShardResponse {
  int32_t status = 0;
  std::string error_message{};

  bool operator==(const WarmupShardResponse&) const = default;
  NUSK_PROTO_MESSAGE(WarmupShardResponse, NUSK_PROTO_FIELD(1, status, Int32),
                     NUSK_PROTO_FIELD(2, error_message, String));
};

}  // namespace nusk::grpc::reader
