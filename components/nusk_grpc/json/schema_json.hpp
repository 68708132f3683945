#pragma once
// JSON forms of the schema records that the metadata tables store: fragments
// (with their segments and property) inside shard manifests, and the table and
// index descriptions (with their columns and parser) of index rows.
//
// Keys are the field names in field order; byte strings are arrays of numbers
// 0 to 255; enums are their integer values; an absent property or parser is
// null (and may also be left out on reading). Read and write them with
// json::from_json<FragMeta>(text), json::to_json(index_info), or json::read /
// json::write inside a larger document.

#include "components/nusk_grpc/messages/schema.hpp"
#include "platform/json/json.hpp"

template <>
struct nusk::json::Record<nusk::grpc::IndexSegment> {
  using T = nusk::grpc::IndexSegment;
  static constexpr std::string_view name = "IndexSegment";
  static constexpr auto fields() {
    return std::tuple{field("seg_id", &T::seg_id), field("del_suffix", &T::del_suffix)};
  }
};

template <>
struct nusk::json::Record<nusk::grpc::FragProperty> {
  using T = nusk::grpc::FragProperty;
  static constexpr std::string_view name = "FragProperty";
  static constexpr auto fields() {
    return std::tuple{field("size", &T::size), field("count", &T::count),
                      field<Bytes>("min_handle", &T::min_handle), field<Bytes>("mid_handle", &T::mid_handle),
                      field<Bytes>("max_handle", &T::max_handle)};
  }
};

template <>
struct nusk::json::Record<nusk::grpc::FragMeta> {
  using T = nusk::grpc::FragMeta;
  static constexpr std::string_view name = "FragMeta";
  static constexpr auto fields() {
    return std::tuple{field("format_version", &T::format_version), field("frag_path", &T::frag_path),
                      field("has_deleted_set", &T::has_deleted_set), field("segs", &T::segs),
                      field("property", &T::property)};
  }
};

template <>
struct nusk::json::Record<nusk::grpc::ColumnInfo> {
  using T = nusk::grpc::ColumnInfo;
  static constexpr std::string_view name = "ColumnInfo";
  static constexpr auto fields() {
    return std::tuple{field("column_id", &T::column_id),
                      field("column_name", &T::column_name),
                      field("type", &T::type),
                      field("collation", &T::collation),
                      field("column_length", &T::column_length),
                      field("decimal", &T::decimal),
                      field("flag", &T::flag),
                      field("elems", &T::elems),
                      field<Bytes>("default_val", &T::default_val),
                      field("is_primary_key", &T::is_primary_key),
                      field("is_array", &T::is_array)};
  }
};

template <>
struct nusk::json::Record<nusk::grpc::ParserInfo> {
  using T = nusk::grpc::ParserInfo;
  static constexpr std::string_view name = "ParserInfo";
  static constexpr auto fields() {
    return std::tuple{field("parser_type", &T::parser_type), field("parser_params", &T::parser_params)};
  }
};

template <>
struct nusk::json::Record<nusk::grpc::TableInfo> {
  using T = nusk::grpc::TableInfo;
  static constexpr std::string_view name = "TableInfo";
  static constexpr auto fields() {
    return std::tuple{field("table_id", &T::table_id),
                      field("table_name", &T::table_name),
                      field("database_name", &T::database_name),
                      field("version", &T::version),
                      field("columns", &T::columns),
                      field("is_clustered", &T::is_clustered)};
  }
};

template <>
struct nusk::json::Record<nusk::grpc::IndexInfo> {
  using T = nusk::grpc::IndexInfo;
  static constexpr std::string_view name = "IndexInfo";
  static constexpr auto fields() {
    return std::tuple{field("table_id", &T::table_id),       field("index_id", &T::index_id),
                      field("index_name", &T::index_name),   field("index_type", &T::index_type),
                      field("columns", &T::columns),         field("is_unique", &T::is_unique),
                      field("parser_info", &T::parser_info), field("other_params", &T::other_params)};
  }
};
