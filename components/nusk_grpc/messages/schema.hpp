/*
 * Defines value types that own their data, each pairing its members with a table of protobuf tags
 * and kinds. The codec and the sample filler work from that table rather than from the member
 * declarations, so the two must be kept in step. Larger records hold smaller ones by value, in
 * vectors or optionals, which is why the smaller ones are declared first. Copying a record
 * therefore copies the whole tree beneath it, and the defaulted equality compares that tree in
 * full.
 */
#pragma once
// Records shared by the messages of the meta, worker and reader services and
// kept by the metadata store: key ranges, shard headers, fragments, storage
// locations, table, column, index and parser descriptions, and the enums.
//
// Byte strings (keys, handles, default values) are std::string holding raw
// octets; texts are std::string holding UTF-8. An absent sub-message is an
// empty std::optional. Enum members keep values that name no enumerator
// (the enums are int32-based), so an unknown value survives a round trip.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/proto/codec.hpp"

namespace nusk::grpc {

// Every number is written out, with a gap between 3 and 11, so inserting an enumerator does not
// shift the others. The worker and reader replies carry their status as a plain int32_t, so
// comparing one with these needs a cast.
enum class ErrorCode : int32_t {
  Success = 0,
  UnknownError = 1,
  InvalidArguments = 2,
  TryAgain = 3,
  ShardNotFound = 11,
  IndexNotFound = 12,
  WorkerNotFound = 13,
  ShardNotScheduled = 14,
  CompactionNotFound = 15,
  FragRangeMismatch = 16,
};

// Zero is the protobuf default for an enum, so it is kept for the unknown case; a newly built
// IndexInfo starts there.
enum class IndexType : int32_t {
  Unknown = 0,
  FullText = 1,
  Custom = 2,
};

enum class ParserType : int32_t {
  UnknownParser = 0,
  DefaultParser = 1,
  OtherParser = 2,
};

// Keys are Bytes rather than String because protobuf strings must be valid UTF-8 and raw keys need
// not be.
struct KeyRange {
  std::string start_key{};
  std::string end_key{};

  bool operator==(const KeyRange&) const = default;
  // Tags identify fields on the wire, so a published tag must not be reused or renumbered. A
  // member left out of this table would still count in operator== but would not be encoded.
  NUSK_PROTO_MESSAGE(KeyRange, NUSK_PROTO_FIELD(1, start_key, Bytes), NUSK_PROTO_FIELD(2, end_key, Bytes));
};

// Holds its bounds directly, under tags 2 and 3, where KeyRange uses 1 and 2, so the two encodings
// are not interchangeable. Equality includes epoch and seq: headers of one shard with epochs 4 and
// 5 compare unequal.
struct ShardManifestHeader {
  uint64_t shard_id = 0;
  std::string start_key{};
  std::string end_key{};
  uint64_t epoch = 0;
  uint64_t seq = 0;

  bool operator==(const ShardManifestHeader&) const = default;
  NUSK_PROTO_MESSAGE(ShardManifestHeader, NUSK_PROTO_FIELD(1, shard_id, UInt64),
                     NUSK_PROTO_FIELD(2, start_key, Bytes), NUSK_PROTO_FIELD(3, end_key, Bytes),
                     NUSK_PROTO_FIELD(4, epoch, UInt64), NUSK_PROTO_FIELD(5, seq, UInt64));
};

struct IndexSegment {
  std::string seg_id{};
  std::string del_suffix{};

  bool operator==(const IndexSegment&) const = default;
  NUSK_PROTO_MESSAGE(IndexSegment, NUSK_PROTO_FIELD(1, seg_id, String),
                     NUSK_PROTO_FIELD(2, del_suffix, String));
};

// Zero size or count is an ordinary value here; missing statistics are expressed by FragMeta
// leaving out the whole record.
struct FragProperty {
  uint64_t size = 0;
  uint64_t count = 0;
  std::string min_handle{};
  std::string mid_handle{};
  std::string max_handle{};

  bool operator==(const FragProperty&) const = default;
  NUSK_PROTO_MESSAGE(FragProperty, NUSK_PROTO_FIELD(1, size, UInt64), NUSK_PROTO_FIELD(2, count, UInt64),
                     NUSK_PROTO_FIELD(3, min_handle, Bytes), NUSK_PROTO_FIELD(4, mid_handle, Bytes),
                     NUSK_PROTO_FIELD(5, max_handle, Bytes));
};

// Equality compares segs in order, so the same segments listed differently make two fragments
// unequal.
struct FragMeta {
  uint64_t format_version = 0;
  std::string frag_path{};
  bool has_deleted_set = false;
  std::vector<IndexSegment> segs{};
  // May be empty, so test it before dereferencing, or go through the accessors: a property of size
  // 0 yields 0, no property yields an error.
  std::optional<FragProperty> property{};

  // The fragment's statistics; an error when it carries no property.
  Result<uint64_t> property_size() const;
  Result<uint64_t> property_count() const;

  bool operator==(const FragMeta&) const = default;
  NUSK_PROTO_MESSAGE(FragMeta, NUSK_PROTO_FIELD(1, format_version, UInt64),
                     NUSK_PROTO_FIELD(2, frag_path, String), NUSK_PROTO_FIELD(3, has_deleted_set, Bool),
                     NUSK_PROTO_FIELD(4, segs, Message), NUSK_PROTO_FIELD(5, property, Message));
};

struct S3Location {
  std::string bucket{};
  std::string prefix{};

  bool operator==(const S3Location&) const = default;
  NUSK_PROTO_MESSAGE(S3Location, NUSK_PROTO_FIELD(1, bucket, String), NUSK_PROTO_FIELD(2, prefix, String));
};

struct ColumnInfo {
  int64_t column_id = 0;
  std::string column_name{};
  int32_t type = 0;
  int32_t collation = 0;
  int32_t column_length = 0;
  int32_t decimal = 0;
  uint32_t flag = 0;
  std::vector<std::string> elems{};
  // Raw octets without presence: a column with no default and one whose default is empty look the
  // same here.
  std::string default_val{};
  bool is_primary_key = false;
  bool is_array = false;

  bool operator==(const ColumnInfo&) const = default;
  NUSK_PROTO_MESSAGE(ColumnInfo, NUSK_PROTO_FIELD(1, column_id, Int64),
                     NUSK_PROTO_FIELD(2, column_name, String), NUSK_PROTO_FIELD(3, type, Int32),
                     NUSK_PROTO_FIELD(4, collation, Int32), NUSK_PROTO_FIELD(5, column_length, Int32),
                     NUSK_PROTO_FIELD(6, decimal, Int32), NUSK_PROTO_FIELD(7, flag, UInt32),
                     NUSK_PROTO_FIELD(8, elems, String), NUSK_PROTO_FIELD(9, default_val, Bytes),
                     NUSK_PROTO_FIELD(10, is_primary_key, Bool), NUSK_PROTO_FIELD(11, is_array, Bool));
};

struct ParserInfo {
  ParserType parser_type = ParserType::UnknownParser;
  // Keys are unique and kept sorted, so equality does not depend on the order in which parameters
  // were added.
  std::map<std::string, std::string> parser_params{};

  bool operator==(const ParserInfo&) const = default;
  NUSK_PROTO_MESSAGE(ParserInfo, NUSK_PROTO_FIELD(1, parser_type, Enum),
                     NUSK_PROTO_MAP(2, parser_params, String, String));
};

// An absent parser_info is not equal to a present one with UnknownParser and no parameters.
struct IndexInfo {
  int64_t table_id = 0;
  int64_t index_id = 0;
  std::string index_name{};
  IndexType index_type = IndexType::Unknown;
  std::vector<ColumnInfo> columns{};
  bool is_unique = false;
  std::optional<ParserInfo> parser_info{};
  std::map<std::string, std::string> other_params{};

  bool operator==(const IndexInfo&) const = default;
  NUSK_PROTO_MESSAGE(IndexInfo, NUSK_PROTO_FIELD(1, table_id, Int64), NUSK_PROTO_FIELD(2, index_id, Int64),
                     NUSK_PROTO_FIELD(3, index_name, String), NUSK_PROTO_FIELD(4, index_type, Enum),
                     NUSK_PROTO_FIELD(5, columns, Message), NUSK_PROTO_FIELD(6, is_unique, Bool),
                     NUSK_PROTO_FIELD(7, parser_info, Message),
                     NUSK_PROTO_MAP(8, other_params, String, String));
};

// Its columns are separate copies from those in an IndexInfo, so changing one list leaves the
// other as it was.
struct TableInfo {
  int64_t table_id = 0;
  std::string table_name{};
  std::string database_name{};
  int64_t version = 0;
  std::vector<ColumnInfo> columns{};
  bool is_clustered = false;

  bool operator==(const TableInfo&) const = default;
  NUSK_PROTO_MESSAGE(TableInfo, NUSK_PROTO_FIELD(1, table_id, Int64), NUSK_PROTO_FIELD(2, table_name, String),
                     NUSK_PROTO_FIELD(3, database_name, String), NUSK_PROTO_FIELD(4, version, Int64),
                     NUSK_PROTO_FIELD(5, columns, Message), NUSK_PROTO_FIELD(6, is_clustered, Bool));
};

}  // namespace nusk::grpc
