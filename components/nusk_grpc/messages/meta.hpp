/*
 * Declares plain value structs whose trailing macro lists, for each member, the wire tag and the
 * kind of encoding, which is what proto::encode, encoded_len and decode work from. A single field
 * at its default value is not written, a vector becomes a repeated field, and std::optional around
 * a nested message records whether it was sent at all. Larger messages nest smaller ones, so a
 * heartbeat carries status records and whole worker requests, and fragments, headers and key
 * ranges come from the schema header. Members are also filled by position in aggregate
 * initialisers, so their order matters to callers as well as their tags.
 */
#pragma once
// Requests and replies of the fourteen methods of nusk.MetaService, with the
// status messages that the heartbeats carry. Every reply starts with an
// int32 `status`; its values are not limited to ErrorCode.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "components/nusk_grpc/messages/schema.hpp"
#include "components/nusk_grpc/messages/worker.hpp"

namespace nusk::grpc {

// --- WorkerNodeHeartbeat ---------------------------------------------------

struct WorkerNodeStatus {
  // A double takes eight fixed bytes on the wire, so a value cut short is reported as a buffer
  // underflow, not as a bad varint.
  double cpu_usage = 0;
  uint64_t memory_usage = 0;

  // Compares doubles with ==, so a status holding NaN is not equal even to its own copy.
  bool operator==(const WorkerNodeStatus&) const = default;
  // The tags are the contract with the peer and must not be renumbered. Decode errors quote struct
  // and member names, so renaming either changes texts that the tests compare.
  NUSK_PROTO_MESSAGE(WorkerNodeStatus, NUSK_PROTO_FIELD(1, cpu_usage, Double),
                     NUSK_PROTO_FIELD(2, memory_usage, UInt64));
};

// Tags 3 and 4 are not used.
struct WorkerNodeShardStatus {
  // The keys are of Bytes kind and may hold octets that are not UTF-8, which a String field would
  // reject.
  std::string start_key{};
  std::string end_key{};
  uint64_t shard_id = 0;
  uint64_t epoch = 0;
  uint64_t seq = 0;

  bool operator==(const WorkerNodeShardStatus&) const = default;
  // The gap after tag 2 has to stay: a peer's fields 3 and 4 are skipped today, and a new member
  // given one of those numbers would start reading them. The shard id therefore has the key 5 * 8
  // = 28 in hex.
  NUSK_PROTO_MESSAGE(WorkerNodeShardStatus, NUSK_PROTO_FIELD(1, start_key, Bytes),
                     NUSK_PROTO_FIELD(2, end_key, Bytes), NUSK_PROTO_FIELD(5, shard_id, UInt64),
                     NUSK_PROTO_FIELD(6, epoch, UInt64), NUSK_PROTO_FIELD(7, seq, UInt64));
};

// Wraps a complete compaction request, so a fault deep inside one of its fragments fails the
// decode of the entire heartbeat, with the path running out through req and compactions.
struct WorkerNodeCompactionStatus {
  // May be empty after a successful decode; check it before use.
  std::optional<CompactFragRequest> req{};

  bool operator==(const WorkerNodeCompactionStatus&) const = default;
  NUSK_PROTO_MESSAGE(WorkerNodeCompactionStatus, NUSK_PROTO_FIELD(1, req, Message));
};

// Tag 3 is not used.
struct ImportWriteStatus {
  int64_t table_id = 0;
  int64_t index_id = 0;
  // A String field, so it must be UTF-8. Sent as 22 00 or left out, it reads as the same empty
  // text.
  std::string file_prefix{};

  bool operator==(const ImportWriteStatus&) const = default;
  NUSK_PROTO_MESSAGE(ImportWriteStatus, NUSK_PROTO_FIELD(1, table_id, Int64),
                     NUSK_PROTO_FIELD(2, index_id, Int64), NUSK_PROTO_FIELD(4, file_prefix, String));
};

struct WorkerNodeHeartbeatRequest {
  std::string addr{};
  // Absent and present with all zeros are different states, and equality tells them apart.
  std::optional<WorkerNodeStatus> status{};
  // Each element of these three lists is written as its own length-prefixed record, in order, and
  // an element with only defaults still takes two bytes.
  std::vector<WorkerNodeShardStatus> shards{};
  std::vector<WorkerNodeCompactionStatus> compactions{};
  std::vector<ImportWriteStatus> import_writes{};

  bool operator==(const WorkerNodeHeartbeatRequest&) const = default;
  // Of these fields only addr is text; the Message kind serves both the optional status and the
  // vectors, with the member's type deciding between one and many.
  NUSK_PROTO_MESSAGE(WorkerNodeHeartbeatRequest, NUSK_PROTO_FIELD(1, addr, String),
                     NUSK_PROTO_FIELD(2, status, Message), NUSK_PROTO_FIELD(3, shards, Message),
                     NUSK_PROTO_FIELD(4, compactions, Message), NUSK_PROTO_FIELD(5, import_writes, Message));
};

// Status 0 with both lists empty encodes to zero bytes, so an empty body is a valid reply.
struct WorkerNodeHeartbeatResponse {
  int32_t status = 0;
  // Holds full AddShardRequest values from the worker header, so a change to that message also
  // changes this reply.
  std::vector<AddShardRequest> to_add{};
  std::vector<uint64_t> to_remove{};  // packed

  bool operator==(const WorkerNodeHeartbeatResponse&) const = default;
  // UInt64 names the element kind; because to_remove is a vector it is written as one packed run,
  // {1, 300} giving 1a 03 01 ac 02.
  NUSK_PROTO_MESSAGE(WorkerNodeHeartbeatResponse, NUSK_PROTO_FIELD(1, status, Int32),
                     NUSK_PROTO_FIELD(2, to_add, Message), NUSK_PROTO_FIELD(3, to_remove, UInt64));
};

// --- ReaderNodeHeartbeat ---------------------------------------------------

struct ReaderNodeStatus {
  double cpu_usage = 0;
  uint64_t memory_usage = 0;
  // Unsigned 32-bit, at most five bytes as a varint when encoded.
  uint32_t requests_in_cycle = 0;
  double cache_hit_rate = 0;

  bool operator==(const ReaderNodeStatus&) const = default;
  // Shares its first two tags and kinds with WorkerNodeStatus, but they are separate types, and a
  // change to one does not carry over to the other.
  NUSK_PROTO_MESSAGE(ReaderNodeStatus, NUSK_PROTO_FIELD(1, cpu_usage, Double),
                     NUSK_PROTO_FIELD(2, memory_usage, UInt64),
                     NUSK_PROTO_FIELD(3, requests_in_cycle, UInt32),
                     NUSK_PROTO_FIELD(4, cache_hit_rate, Double));
};

struct ReaderNodeHeartbeatRequest {
  std::string addr{};
  // An error inside it names both levels, such as ReaderNodeStatus.cpu_usage followed by
  // ReaderNodeHeartbeatRequest.status.
  std::optional<ReaderNodeStatus> status{};
  std::string sorvel_server_addr{};
  // Decoding accepts packed and single ids in any mix and keeps wire order: 22 02 01 02 20 03
  // reads as 1, 2, 3. A packed id that runs past the declared length is an error.
  std::vector<uint64_t> cached_shard_ids{};

  bool operator==(const ReaderNodeHeartbeatRequest&) const = default;
  NUSK_PROTO_MESSAGE(ReaderNodeHeartbeatRequest, NUSK_PROTO_FIELD(1, addr, String),
                     NUSK_PROTO_FIELD(2, status, Message), NUSK_PROTO_FIELD(3, sorvel_server_addr, String),
                     NUSK_PROTO_FIELD(4, cached_shard_ids, UInt64));
};

// Both shard lists have the same element type, so only the tag separates them: key 1a for
// confirmed and 22 for stale. Swapping the two numbers would still compile and decode.
struct ReaderNodeHeartbeatResponse {
  int32_t status = 0;
  std::string error_message{};
  // Reported cached shards that the cache placement holds (and now records
  // for this reader), with their current headers.
  std::vector<ShardManifestHeader> confirmed_shards{};
  // Reported shards that no index holds; only `shard_id` is set.
  std::vector<ShardManifestHeader> stale_shards{};

  bool operator==(const ReaderNodeHeartbeatResponse&) const = default;
  NUSK_PROTO_MESSAGE(ReaderNodeHeartbeatResponse, NUSK_PROTO_FIELD(1, status, Int32),
                     NUSK_PROTO_FIELD(2, error_message, String),
                     NUSK_PROTO_FIELD(3, confirmed_shards, Message),
                     NUSK_PROTO_FIELD(4, stale_shards, Message));
};

// --- CreateIndex, DropIndex, GetIndexProgress -----------------------------

struct CreateIndexRequest {
  // Neither part is enforced by decoding: an empty body gives a request with both members unset,
  // so the handler has to test each one.
  std::optional<IndexInfo> index_info{};
  std::optional<TableInfo> table_info{};

  bool operator==(const CreateIndexRequest&) const = default;
  NUSK_PROTO_MESSAGE(CreateIndexRequest, NUSK_PROTO_FIELD(1, index_info, Message),
                     NUSK_PROTO_FIELD(2, table_info, Message));
};

// A reply with no extra_info has the same bytes as a DropIndexResponse with the same status and
// text.
struct CreateIndexResponse {
  // Signed, so -1 is allowed and takes ten varint bytes.
  int32_t status = 0;
  std::string error_message{};
  std::string extra_info{};  // never set by this service

  bool operator==(const CreateIndexResponse&) const = default;
  NUSK_PROTO_MESSAGE(CreateIndexResponse, NUSK_PROTO_FIELD(1, status, Int32),
                     NUSK_PROTO_FIELD(2, error_message, String), NUSK_PROTO_FIELD(3, extra_info, String));
};

// Plain numbers carry no presence: an id that was not sent reads as 0 and cannot be told from a 0
// that was.
struct DropIndexRequest {
  int64_t table_id = 0;
  int64_t index_id = 0;

  bool operator==(const DropIndexRequest&) const = default;
  // Both ids must arrive as varints; a fixed32 value under tag 2, key 15, is refused with an error
  // naming index_id.
  NUSK_PROTO_MESSAGE(DropIndexRequest, NUSK_PROTO_FIELD(1, table_id, Int64),
                     NUSK_PROTO_FIELD(2, index_id, Int64));
};

struct DropIndexResponse {
  int32_t status = 0;
  std::string error_message{};

  bool operator==(const DropIndexResponse&) const = default;
  NUSK_PROTO_MESSAGE(DropIndexResponse, NUSK_PROTO_FIELD(1, status, Int32),
                     NUSK_PROTO_FIELD(2, error_message, String));
};

// Has the same layout as DropIndexRequest, so the bytes alone do not tell the two apart; the
// called method decides which type to decode.
struct GetIndexProgressRequest {
  int64_t table_id = 0;
  int64_t index_id = 0;

  bool operator==(const GetIndexProgressRequest&) const = default;
  NUSK_PROTO_MESSAGE(GetIndexProgressRequest, NUSK_PROTO_FIELD(1, table_id, Int64),
                     NUSK_PROTO_FIELD(2, index_id, Int64));
};

// Declared for the method table; this service never produces it.
struct GetIndexProgressResponse {
  int32_t status = 0;
  std::string error_message{};
  int64_t progress = 0;
  int32_t state = 0;
  // Travels as a varint, where any nonzero value reads as true and true is written as 1.
  bool done = false;
  std::string detail{};
  std::string extra_info{};

  bool operator==(const GetIndexProgressResponse&) const = default;
  NUSK_PROTO_MESSAGE(GetIndexProgressResponse, NUSK_PROTO_FIELD(1, status, Int32),
                     NUSK_PROTO_FIELD(2, error_message, String), NUSK_PROTO_FIELD(3, progress, Int64),
                     NUSK_PROTO_FIELD(4, state, Int32), NUSK_PROTO_FIELD(5, done, Bool),
                     NUSK_PROTO_FIELD(6, detail, String), NUSK_PROTO_FIELD(7, extra_info, String));
};

// --- AppendDeltaFragMeta, AppendBaseFragMeta ------------------------------

struct AppendDeltaFragMetaRequest {
  int64_t table_id = 0;
  int64_t index_id = 0;
  // Sets this request apart from the base append below, which names only the table and the index.
  uint64_t shard_id = 0;
  std::string worker_node_addr{};
  // Here the fragments are at tag 5, key 2a, but at tag 3, key 1a, in the base append, so the two
  // bodies cannot be exchanged. Order on the wire is kept.
  std::vector<FragMeta> frag_metas{};
  std::string last_cdc_file{};

  bool operator==(const AppendDeltaFragMetaRequest&) const = default;
  NUSK_PROTO_MESSAGE(AppendDeltaFragMetaRequest, NUSK_PROTO_FIELD(1, table_id, Int64),
                     NUSK_PROTO_FIELD(2, index_id, Int64), NUSK_PROTO_FIELD(3, shard_id, UInt64),
                     NUSK_PROTO_FIELD(4, worker_node_addr, String), NUSK_PROTO_FIELD(5, frag_metas, Message),
                     NUSK_PROTO_FIELD(6, last_cdc_file, String));
};

struct AppendBaseFragMetaRequest {
  int64_t table_id = 0;
  int64_t index_id = 0;
  // One bad fragment, for example a segment suffix that is not UTF-8, fails the whole request; no
  // partial list is returned.
  std::vector<FragMeta> frag_metas{};

  bool operator==(const AppendBaseFragMetaRequest&) const = default;
  NUSK_PROTO_MESSAGE(AppendBaseFragMetaRequest, NUSK_PROTO_FIELD(1, table_id, Int64),
                     NUSK_PROTO_FIELD(2, index_id, Int64), NUSK_PROTO_FIELD(3, frag_metas, Message));
};

// The reply of both append methods.
struct AppendFragMetaResponse {
  // Success as status 0 leaves the body empty, while 14 is sent as 08 0e.
  int32_t status = 0;

  bool operator==(const AppendFragMetaResponse&) const = default;
  NUSK_PROTO_MESSAGE(AppendFragMetaResponse, NUSK_PROTO_FIELD(1, status, Int32));
};

// --- GetShardLocalCacheInfo ------------------------------------------------

struct GetShardLocalCacheRequest {
  int64_t table_id = 0;
  int64_t index_id = 0;
  // Repeated, unlike the single optional range of DebugGetShardManifestRequest, so an empty list
  // and a list with one default range are distinct.
  std::vector<KeyRange> key_ranges{};
  // A request that leaves the field out reads 0 and so asks for no cap.
  int32_t limit = 0;  // > 0 caps the number of entries; 0 or less: all

  bool operator==(const GetShardLocalCacheRequest&) const = default;
  NUSK_PROTO_MESSAGE(GetShardLocalCacheRequest, NUSK_PROTO_FIELD(1, table_id, Int64),
                     NUSK_PROTO_FIELD(2, index_id, Int64), NUSK_PROTO_FIELD(3, key_ranges, Message),
                     NUSK_PROTO_FIELD(4, limit, Int32));
};

// Pairs one shard header with any number of addresses. With neither set, it still shows in the
// reply as 12 00, so the entry count is kept.
struct ShardLocalCacheInfo {
  std::optional<ShardManifestHeader> shard{};
  // An empty address in the list is written as 12 00 and survives a round trip, unlike an empty
  // single string, which is dropped.
  std::vector<std::string> sorvel_server_addrs{};

  bool operator==(const ShardLocalCacheInfo&) const = default;
  NUSK_PROTO_MESSAGE(ShardLocalCacheInfo, NUSK_PROTO_FIELD(1, shard, Message),
                     NUSK_PROTO_FIELD(2, sorvel_server_addrs, String));
};

// The entries are nested two levels deep, so their lengths include the header's own key and length
// bytes even when the header is empty.
struct GetShardLocalCacheResponse {
  int32_t status = 0;
  std::vector<ShardLocalCacheInfo> cache_infos{};

  bool operator==(const GetShardLocalCacheResponse&) const = default;
  NUSK_PROTO_MESSAGE(GetShardLocalCacheResponse, NUSK_PROTO_FIELD(1, status, Int32),
                     NUSK_PROTO_FIELD(2, cache_infos, Message));
};

// --- DebugGetShardManifest -------------------------------------------------

struct DebugGetShardManifestRequest {
  int64_t table_id = 0;
  int64_t index_id = 0;
  // Unset is not the same as a range whose two keys are empty; the latter is sent as 1a 00.
  std::optional<KeyRange> key_range{};

  bool operator==(const DebugGetShardManifestRequest&) const = default;
  NUSK_PROTO_MESSAGE(DebugGetShardManifestRequest, NUSK_PROTO_FIELD(1, table_id, Int64),
                     NUSK_PROTO_FIELD(2, index_id, Int64), NUSK_PROTO_FIELD(3, key_range, Message));
};

// Fields are written in tag order, so the fragments come before shard_id and seq: three default
// ones with shard 5 and seq 2 give 12 00 12 00 12 00 18 05 20 02.
struct DebugGetShardManifestResponse {
  int32_t status = 0;
  std::vector<FragMeta> frag_metas{};
  uint64_t shard_id = 0;
  uint64_t seq = 0;

  bool operator==(const DebugGetShardManifestResponse&) const = default;
  NUSK_PROTO_MESSAGE(DebugGetShardManifestResponse, NUSK_PROTO_FIELD(1, status, Int32),
                     NUSK_PROTO_FIELD(2, frag_metas, Message), NUSK_PROTO_FIELD(3, shard_id, UInt64),
                     NUSK_PROTO_FIELD(4, seq, UInt64));
};

// --- FinishCompactFragments ------------------------------------------------

struct FinishCompactFragRequest {
  std::string addr{};
  // Stays empty if not sent. A number under this tag, as in 10 01, fails the decode with a wire
  // type error instead of being skipped, because the tag is known.
  std::optional<ShardManifestHeader> shard{};
  int64_t table_id = 0;
  int64_t index_id = 0;
  uint64_t seq = 0;
  uint64_t timestamp = 0;
  std::string leader_term{};
  // Input and output have the same type and differ only by tag, 8 (key 42) and 9 (key 4a); mixing
  // them up would go unnoticed by the compiler and the decoder.
  std::vector<FragMeta> input_frags{};
  std::vector<FragMeta> output_frags{};

  bool operator==(const FinishCompactFragRequest&) const = default;
  NUSK_PROTO_MESSAGE(FinishCompactFragRequest, NUSK_PROTO_FIELD(1, addr, String),
                     NUSK_PROTO_FIELD(2, shard, Message), NUSK_PROTO_FIELD(3, table_id, Int64),
                     NUSK_PROTO_FIELD(4, index_id, Int64), NUSK_PROTO_FIELD(5, seq, UInt64),
                     NUSK_PROTO_FIELD(6, timestamp, UInt64), NUSK_PROTO_FIELD(7, leader_term, String),
                     NUSK_PROTO_FIELD(8, input_frags, Message), NUSK_PROTO_FIELD(9, output_frags, Message));
};

// Has the layout of AppendFragMetaResponse but is kept as its own type, so either reply can gain
// fields alone.
struct FinishCompactFragResponse {
  int32_t status = 0;

  bool operator==(const FinishCompactFragResponse&) const = default;
  NUSK_PROTO_MESSAGE(FinishCompactFragResponse, NUSK_PROTO_FIELD(1, status, Int32));
};

// --- Bulk import -----------------------------------------------------------

struct GetImportStoragePrefixRequest {
  std::string zemra_task_id{};
  int64_t table_id = 0;
  // Signed ids, read packed or single: 18 05 1a 02 06 07 gives 5, 6, 7. A negative id takes ten
  // bytes inside the run.
  std::vector<int64_t> index_ids{};

  bool operator==(const GetImportStoragePrefixRequest&) const = default;
  NUSK_PROTO_MESSAGE(GetImportStoragePrefixRequest, NUSK_PROTO_FIELD(1, zemra_task_id, String),
                     NUSK_PROTO_FIELD(2, table_id, Int64), NUSK_PROTO_FIELD(3, index_ids, Int64));
};

// A refusal fills status and text and leaves the rest at defaults, so {2, "m", 0, ""} is just 08
// 02 12 01 6d.
struct GetImportStoragePrefixResponse {
  int32_t status = 0;
  std::string error_message{};
  // A job id of 0 is not written, so a reader sees the same value for zero and for a missing id
  // and should judge success by status.
  uint64_t job_id = 0;
  std::string storage_prefix{};

  bool operator==(const GetImportStoragePrefixResponse&) const = default;
  NUSK_PROTO_MESSAGE(GetImportStoragePrefixResponse, NUSK_PROTO_FIELD(1, status, Int32),
                     NUSK_PROTO_FIELD(2, error_message, String), NUSK_PROTO_FIELD(3, job_id, UInt64),
                     NUSK_PROTO_FIELD(4, storage_prefix, String));
};

struct FinishImportPartitionUploadRequest {
  std::string zemra_task_id{};
  // A declared length greater than the remaining bytes, as in 12 04 0a 01, fails with a buffer
  // underflow naming this field.
  std::optional<KeyRange> key_range{};
  std::string storage_uri{};

  bool operator==(const FinishImportPartitionUploadRequest&) const = default;
  NUSK_PROTO_MESSAGE(FinishImportPartitionUploadRequest, NUSK_PROTO_FIELD(1, zemra_task_id, String),
                     NUSK_PROTO_FIELD(2, key_range, Message), NUSK_PROTO_FIELD(3, storage_uri, String));
};

struct FinishImportPartitionBuildRequest {
  int64_t table_id = 0;
  int64_t index_id = 0;
  uint64_t task_id = 0;
  // A status carried by a request, at tag 4 and not at tag 1 as in the replies.
  int32_t status = 0;
  std::vector<FragMeta> frag_metas{};
  std::string error_message{};

  bool operator==(const FinishImportPartitionBuildRequest&) const = default;
  NUSK_PROTO_MESSAGE(FinishImportPartitionBuildRequest, NUSK_PROTO_FIELD(1, table_id, Int64),
                     NUSK_PROTO_FIELD(2, index_id, Int64), NUSK_PROTO_FIELD(3, task_id, UInt64),
                     NUSK_PROTO_FIELD(4, status, Int32), NUSK_PROTO_FIELD(5, frag_metas, Message),
                     NUSK_PROTO_FIELD(6, error_message, String));
};

// Status is at tag 2 here and the text at tag 3, one higher than in FinishImportResponse, because
// the task id takes tag 1.
struct FinishImportIndexUploadRequest {
  std::string zemra_task_id{};
  int32_t status = 0;
  std::string error_message{};

  bool operator==(const FinishImportIndexUploadRequest&) const = default;
  NUSK_PROTO_MESSAGE(FinishImportIndexUploadRequest, NUSK_PROTO_FIELD(1, zemra_task_id, String),
                     NUSK_PROTO_FIELD(2, status, Int32), NUSK_PROTO_FIELD(3, error_message, String));
};

// The reply of the three FinishImport methods.
struct FinishImportResponse {
  // The reply does not say which of the three methods it answers; status 3 with text "e" is 08 03
  // 12 01 65 for each of them.
  int32_t status = 0;
  std::string error_message{};

  bool operator==(const FinishImportResponse&) const = default;
  NUSK_PROTO_MESSAGE(FinishImportResponse, NUSK_PROTO_FIELD(1, status, Int32),
                     NUSK_PROTO_FIELD(2, error_message, String));
};

}  // namespace nusk::grpc
