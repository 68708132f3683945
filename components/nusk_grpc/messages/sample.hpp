/*
 * Lists message types as compile-time values and fills an instance of one of them with predictable
 * data. A caller picks a type from the list, builds an empty message and calls fill at depth 0.
 * That walks the message's field table, and each field is handled by its cardinality and kind,
 * going back into fill for sub-messages. Values depend on the tag, the kind and the position in a
 * repeated field, so two runs give equal messages. The other side of the comparison must apply the
 * same rule, so a change here has to be made there too.
 */
#pragma once
// Every message of the three services in one list, and a fill rule that
// populates every field of a message from its tag. Used by the cross-check
// against the Python protobuf library (which mirrors the rule) and to seed
// the decoder fuzzer.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "components/nusk_grpc/messages/messages.hpp"

namespace nusk::grpc::sample {

using proto::Kind;

// Carries a message type as an ordinary value, so a generic lambda run over the tuple can recover
// it through decltype(named)::type. The package is kept beside it because the full name is built
// as package, dot, proto_name.
template <class T>
struct Named {
  std::string_view package;
  using type = T;
};

// Every message of the three services.
inline auto all_messages() {
  // A message left out of this tuple cannot be found by name and is missing from the field
  // listing.
  return std::tuple{
      Named<KeyRange>{"nusk"},
      Named<ShardManifestHeader>{"nusk"},
      Named<IndexSegment>{"nusk"},
      Named<FragProperty>{"nusk"},
      Named<FragMeta>{"nusk"},
      Named<S3Location>{"nusk"},
      Named<ColumnInfo>{"nusk"},
      Named<ParserInfo>{"nusk"},
      Named<IndexInfo>{"nusk"},
      Named<TableInfo>{"nusk"},
      Named<AddShardRequest>{"nusk"},
      Named<AddShardResponse>{"nusk"},
      Named<CompactFragRequest>{"nusk"},
      Named<CompactFragResponse>{"nusk"},
      Named<ImportWriteRequest>{"nusk"},
      Named<ImportWriteResponse>{"nusk"},
      Named<WorkerNodeStatus>{"nusk"},
      Named<WorkerNodeShardStatus>{"nusk"},
      Named<WorkerNodeCompactionStatus>{"nusk"},
      Named<ImportWriteStatus>{"nusk"},
      Named<WorkerNodeHeartbeatRequest>{"nusk"},
      Named<WorkerNodeHeartbeatResponse>{"nusk"},
      Named<ReaderNodeStatus>{"nusk"},
      Named<ReaderNodeHeartbeatRequest>{"nusk"},
      Named<ReaderNodeHeartbeatResponse>{"nusk"},
      Named<CreateIndexRequest>{"nusk"},
      Named<CreateIndexResponse>{"nusk"},
      Named<DropIndexRequest>{"nusk"},
      Named<DropIndexResponse>{"nusk"},
      Named<GetIndexProgressRequest>{"nusk"},
      Named<GetIndexProgressResponse>{"nusk"},
      Named<AppendDeltaFragMetaRequest>{"nusk"},
      Named<AppendBaseFragMetaRequest>{"nusk"},
      Named<AppendFragMetaResponse>{"nusk"},
      Named<GetShardLocalCacheRequest>{"nusk"},
      Named<ShardLocalCacheInfo>{"nusk"},
      Named<GetShardLocalCacheResponse>{"nusk"},
      Named<DebugGetShardManifestRequest>{"nusk"},
      Named<DebugGetShardManifestResponse>{"nusk"},
      Named<FinishCompactFragRequest>{"nusk"},
      Named<FinishCompactFragResponse>{"nusk"},
      Named<GetImportStoragePrefixRequest>{"nusk"},
      Named<GetImportStoragePrefixResponse>{"nusk"},
      Named<FinishImportPartitionUploadRequest>{"nusk"},
      Named<FinishImportPartitionBuildRequest>{"nusk"},
      Named<FinishImportIndexUploadRequest>{"nusk"},
      Named<FinishImportResponse>{"nusk"},
      Named<reader::WarmupShardRequest>{"reader"},
      Named<reader::WarmupShardResponse>{"reader"},
  };
}

// The fill rule: values derive from the tag n; sub-messages are filled down
// to kFillDepth levels and present but empty below; repeated fields get two
// elements (the second message empty), maps two entries.
inline constexpr int kFillDepth = 3;

// K is passed explicitly because T cannot tell kinds apart: String and Bytes are both std::string.
// A second of 1 selects the value for the other element of a repeated field.
template <Kind K, class T>
void fill_scalar(T& v, uint32_t n, int second) {
  if constexpr (K == Kind::String) {
    v = second ? "x" : "s" + std::to_string(n) + "-\xc3\xa9";
  } else if constexpr (K == Kind::Bytes) {
    // The explicit length keeps the leading zero byte, which would otherwise end the literal. The
    // 0xff byte is not valid UTF-8, so treating the field as text would show up.
    v = std::string("\x00\xff", 2) + char(n + second);
  } else if constexpr (K == Kind::Bool) {
    v = true;
  } else if constexpr (K == Kind::Enum) {
    // Odd tags get 7, which names no enumerator of IndexType or ParserType, so unknown values are
    // exercised too; even tags get 1.
    v = static_cast<T>(second ? 2 : (n % 2 ? 7 : 1));
  } else if constexpr (K == Kind::Double || K == Kind::Float) {
    // A quarter is exact in binary, so float and double fields hold it without rounding: tag 3
    // gives 3.25, then 4.25.
    v = T(n + 0.25 + second);
  } else if constexpr (K == Kind::UInt32 || K == Kind::Fixed32) {
    // Lies above the int32 maximum, so a signed conversion on the way would change it.
    v = T(4000000000u - n - second);
  } else if constexpr (K == Kind::UInt64 || K == Kind::Fixed64) {
    v = T(std::numeric_limits<uint64_t>::max() - n - second);
  } else {
    // Signed kinds get negative numbers: tag 3 gives -3007, then -3008.
    v = T(-int64_t(n * 1000 + 7 + second));
  }
}

// Declared ahead because fill_field and fill call each other, and argument-dependent lookup would
// search the message's namespace, not this one.
template <class M>
void fill(M& m, int depth);

template <class F, class M>
void fill_field(M& m, int depth) {
  using T = typename F::Type;
  constexpr Kind K = F::kind;
  auto& v = F::get(m);
  uint32_t n = F::tag;
  if constexpr (K == Kind::Map) {
    v["k1"] = "v1";
    v["k2"] = "v2";
  } else if constexpr (K == Kind::Message) {
    if constexpr (F::repeated) {
      v.emplace_back();
      // Filled before the next emplace_back, while back() is still the first element.
      if (depth < kFillDepth) fill(v.back(), depth + 1);
      v.emplace_back();
    } else if constexpr (F::optional) {
      v.emplace();
      // At depth 3 the sub-message stays present with default fields, which differs from being
      // absent.
      if (depth < kFillDepth) fill(*v, depth + 1);
    } else {
      if (depth < kFillDepth) fill(v, depth + 1);
    }
  } else if constexpr (F::repeated) {
    v.resize(2);
    fill_scalar<K>(v[0], n, 0);
    fill_scalar<K>(v[1], n, 1);
  } else if constexpr (F::optional) {
    v.emplace();
    fill_scalar<K>(*v, n, 0);
  } else {
    (void)sizeof(T);
    fill_scalar<K>(v, n, 0);
  }
}

template <class M>
void fill(M& m, int depth) {
  // The comma fold expands the field tuple from left to right, one fill_field call per field.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (fill_field<std::tuple_element_t<I, proto::detail::FieldTuple<M>>>(m, depth), ...);
  }
  (std::make_index_sequence<proto::detail::field_count<M>>{});
}

}  // namespace nusk::grpc::sample
