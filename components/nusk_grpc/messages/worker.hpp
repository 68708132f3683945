/*
 * Describes work handed to a worker node: a shard to take, fragments to compact, or an import to
 * write. Requests carry their inputs and destinations by value, reusing the shared schema records,
 * while each reply holds just a numeric status. Sub-messages are optional, so a receiver has to
 * test for them before use.
 */
#pragma once
// Messages of nusk.WorkerService (AddShard, CompactFragments, ImportWrite),
// which the meta service calls on its worker nodes. AddShardRequest also
// travels in WorkerNodeHeartbeatResponse, CompactFragRequest in
// WorkerNodeCompactionStatus.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "components/nusk_grpc/messages/schema.hpp"

namespace nusk::grpc {

// The two locations have the same type and differ only by tag, 5 and 6, so swapping them compiles
// without complaint.
struct AddShardRequest {
  std::optional<ShardManifestHeader> shard{};
  std::optional<IndexInfo> index_info{};
  std::optional<TableInfo> table_info{};
  std::string cdc_s3_last_file{};
  std::optional<S3Location> s3_location{};
  std::optional<S3Location> frag_upload_location{};

  bool operator==(const AddShardRequest&) const = default;
  NUSK_PROTO_MESSAGE(AddShardRequest, NUSK_PROTO_FIELD(1, shard, Message),
                     NUSK_PROTO_FIELD(2, index_info, Message), NUSK_PROTO_FIELD(3, table_info, Message),
                     NUSK_PROTO_FIELD(4, cdc_s3_last_file, String), NUSK_PROTO_FIELD(5, s3_location, Message),
                     NUSK_PROTO_FIELD(6, frag_upload_location, Message));
};

// Has the same wire layout as the other two replies here: status 3 is the bytes 08 03 in each, so
// the bytes alone do not tell which reply they are.
struct AddShardResponse {
  int32_t status = 0;

  bool operator==(const AddShardResponse&) const = default;
  NUSK_PROTO_MESSAGE(AddShardResponse, NUSK_PROTO_FIELD(1, status, Int32));
};

// Names the table and index by id instead of embedding their descriptions as AddShardRequest does.
struct CompactFragRequest {
  std::optional<ShardManifestHeader> shard{};
  int64_t table_id = 0;
  int64_t index_id = 0;
  // Separate from the seq inside shard; setting one does not set the other.
  uint64_t seq = 0;
  uint64_t timestamp = 0;
  std::string leader_term{};
  std::vector<FragMeta> input_frags{};
  std::optional<S3Location> upload_location{};
  // A plain integer with no enum behind it, so the type system does not restrict its values.
  int32_t compact_type = 0;
  std::string worker{};

  bool operator==(const CompactFragRequest&) const = default;
  NUSK_PROTO_MESSAGE(CompactFragRequest, NUSK_PROTO_FIELD(1, shard, Message),
                     NUSK_PROTO_FIELD(2, table_id, Int64), NUSK_PROTO_FIELD(3, index_id, Int64),
                     NUSK_PROTO_FIELD(4, seq, UInt64), NUSK_PROTO_FIELD(5, timestamp, UInt64),
                     NUSK_PROTO_FIELD(6, leader_term, String), NUSK_PROTO_FIELD(7, input_frags, Message),
                     NUSK_PROTO_FIELD(8, upload_location, Message), NUSK_PROTO_FIELD(9, compact_type, Int32),
                     NUSK_PROTO_FIELD(10, worker, String));
};

struct CompactFragResponse {
  int32_t status = 0;

  bool operator==(const CompactFragResponse&) const = default;
  NUSK_PROTO_MESSAGE(CompactFragResponse, NUSK_PROTO_FIELD(1, status, Int32));
};

// Identifies its target by ids and carries no shard header; both locations are URI strings, not
// S3Location records.
struct ImportWriteRequest {
  uint64_t task_id = 0;
  int64_t table_id = 0;
  int64_t index_id = 0;
  std::string storage_uri{};
  std::string output_uri{};

  bool operator==(const ImportWriteRequest&) const = default;
  NUSK_PROTO_MESSAGE(ImportWriteRequest, NUSK_PROTO_FIELD(1, task_id, UInt64),
                     NUSK_PROTO_FIELD(2, table_id, Int64), NUSK_PROTO_FIELD(3, index_id, Int64),
                     NUSK_PROTO_FIELD(4, storage_uri, String), NUSK_PROTO_FIELD(5, output_uri, String));
};

struct ImportWriteResponse {
  int32_t status = 0;

  bool operator==(const ImportWriteResponse&) const = default;
  NUSK_PROTO_MESSAGE(ImportWriteResponse, NUSK_PROTO_FIELD(1, status, Int32));
};

}  // namespace nusk::grpc
