#pragma once
// Log forms of the protobuf messages: every message prints in the structure
// form (Name { field: value, ... }, byte strings as lists of numbers, absent
// sub-messages as None, enums by name), except the records with compact forms
// of their own:
//   KeyRange             Range(61..62)
//   ShardManifestHeader  SMH { epoch: 1, shard_id: 2, range: "61..62" }
//   FragProperty         FragProp { c/s: "10/100", range: "00..ff", mid: "80" }
//   FragMeta             Frag { h: "1,false", P: "path", segs: [s/d], prop: FragProp { ... } }
//   IndexSegment         s/d
//   S3Location           bucket/prefix
// The import storage locations (storage_uri of FinishImportPartitionUpload
// and ImportWrite requests, storage_prefix of the GetImportStoragePrefix
// reply) print without their credential query parameters.
//
// Include this header wherever a message is printed:
//   NUSK_INFO(target, "req={:?}", debug_fmt::dbg(req));

#include <string>
#include <type_traits>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "components/nusk_import/types.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/proto/codec.hpp"

namespace nusk::grpc {

// Name of an enum value, or nullptr when the value names no member.
const char* enum_name(ErrorCode v);
const char* enum_name(IndexType v);
const char* enum_name(ParserType v);

}  // namespace nusk::grpc

namespace nusk::debug_fmt {

namespace proto_detail {

inline void write_byte_list(Formatter& f, const std::string& bytes) {
  auto l = list_writer(f);
  for (unsigned char b : bytes) l.entry(static_cast<unsigned>(b));
  l.finish();
}

// A byte-string member of any cardinality (single, optional, repeated).
template <class V>
void write_bytes_member(Formatter& f, const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    write_byte_list(f, v);
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    if (v) {
      tuple_writer(f, "Some").entry_with([&](Formatter& g) { write_byte_list(g, *v); }).finish();
    } else {
      f.write("None");
    }
  } else {
    auto l = list_writer(f);
    for (const auto& e : v) l.entry_with([&](Formatter& g) { write_byte_list(g, e); });
    l.finish();
  }
}

template <class E>
void write_enum(Formatter& f, E v) {
  if (const char* n = grpc::enum_name(v)) {
    f.write(n);
  } else {
    fmt::format_to(std::back_inserter(f.out()), "{}", static_cast<int32_t>(v));
  }
}

// Whether field `name` of message T holds an import storage location, which
// carries the storage credentials for the import client and the workers.
template <class T>
constexpr bool is_storage_location(std::string_view name) {
  if constexpr (std::is_same_v<T, grpc::FinishImportPartitionUploadRequest> ||
                std::is_same_v<T, grpc::ImportWriteRequest>) {
    return name == "storage_uri";
  } else if constexpr (std::is_same_v<T, grpc::GetImportStoragePrefixResponse>) {
    return name == "storage_prefix";
  } else {
    return false;
  }
}

}  // namespace proto_detail

// The structure form of every message without a form of its own.
template <class T>
requires proto::Message<T>
struct Debug<T, void> {
  static void fmt(Formatter& f, const T& m) {
    StructWriter w(f, T::proto_name);
    proto::for_each_field<T>([&](const auto& fd) {
      using FD = std::remove_cvref_t<decltype(fd)>;
      const auto& v = FD::get(m);
      if constexpr (FD::kind == proto::Kind::Bytes) {
        w.field_with(fd.name, [&](Formatter& g) { proto_detail::write_bytes_member(g, v); });
      } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::string>) {
        if (proto_detail::is_storage_location<T>(fd.name)) {
          w.field(fd.name, import::redact_location(v));
        } else {
          w.field(fd.name, v);
        }
      } else {
        w.field(fd.name, v);
      }
    });
    w.finish();
  }
};

template <>
struct Debug<grpc::ErrorCode> {
  static void fmt(Formatter& f, grpc::ErrorCode v) { proto_detail::write_enum(f, v); }
};
template <>
struct Debug<grpc::IndexType> {
  static void fmt(Formatter& f, grpc::IndexType v) { proto_detail::write_enum(f, v); }
};
template <>
struct Debug<grpc::ParserType> {
  static void fmt(Formatter& f, grpc::ParserType v) { proto_detail::write_enum(f, v); }
};

template <>
struct Debug<grpc::KeyRange> {
  static void fmt(Formatter& f, const grpc::KeyRange& v);
};
template <>
struct Debug<grpc::ShardManifestHeader> {
  static void fmt(Formatter& f, const grpc::ShardManifestHeader& v);
};
template <>
struct Debug<grpc::FragProperty> {
  static void fmt(Formatter& f, const grpc::FragProperty& v);
};
template <>
struct Debug<grpc::FragMeta> {
  static void fmt(Formatter& f, const grpc::FragMeta& v);
};
template <>
struct Debug<grpc::IndexSegment> {
  static void fmt(Formatter& f, const grpc::IndexSegment& v);
};
template <>
struct Debug<grpc::S3Location> {
  static void fmt(Formatter& f, const grpc::S3Location& v);
};

}  // namespace nusk::debug_fmt
