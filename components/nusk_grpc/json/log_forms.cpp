/*
 * Writes the compact log forms of the records that have one, and maps enum values to their printed
 * names. The header's generic message form prints its fields through the same Debug
 * specialisations, so a record looks alike alone or nested. FragMeta builds on the forms of its
 * segments and property.
 */
#include "components/nusk_grpc/json/log_forms.hpp"

namespace nusk::grpc {

const char* enum_name(ErrorCode v) {
  // With no default label, a compiler's switch warning can point out a member added without a
  // name.
  switch (v) {
    case ErrorCode::Success:
      return "Success";
    case ErrorCode::UnknownError:
      return "UnknownError";
    case ErrorCode::InvalidArguments:
      return "InvalidArguments";
    case ErrorCode::TryAgain:
      return "TryAgain";
    case ErrorCode::ShardNotFound:
      return "ShardNotFound";
    case ErrorCode::IndexNotFound:
      return "IndexNotFound";
    case ErrorCode::WorkerNotFound:
      return "WorkerNotFound";
    case ErrorCode::ShardNotScheduled:
      return "ShardNotScheduled";
    case ErrorCode::CompactionNotFound:
      return "CompactionNotFound";
    case ErrorCode::FragRangeMismatch:
      return "FragRangeMismatch";
  }
  // Reached when the value names no member; write_enum then prints the number instead.
  return nullptr;
}

const char* enum_name(IndexType v) {
  switch (v) {
    case IndexType::Unknown:
      return "Unknown";
    case IndexType::FullText:
      return "FullText";
    case IndexType::Custom:
      return "Custom";
  }
  return nullptr;
}

const char* enum_name(ParserType v) {
  switch (v) {
    case ParserType::UnknownParser:
      return "UnknownParser";
    case ParserType::DefaultParser:
      return "DefaultParser";
    case ParserType::OtherParser:
      return "OtherParser";
  }
  return nullptr;
}

}  // namespace nusk::grpc

namespace nusk::debug_fmt {

namespace {

// "<hex a>..<hex b>"
std::string hex_range(std::string_view a, std::string_view b) {
  // Every byte becomes two hex digits: "ab" and "b" give 6162..62.
  std::string s;
  append_hex(s, a);
  s.append("..");
  append_hex(s, b);
  return s;
}

}  // namespace

void Debug<grpc::KeyRange>::fmt(Formatter& f, const grpc::KeyRange& v) {
  f.write("Range(");
  f.write(hex_range(v.start_key, v.end_key));
  f.write(')');
}

void Debug<grpc::ShardManifestHeader>::fmt(Formatter& f, const grpc::ShardManifestHeader& v) {
  StructWriter(f, "SMH")
      .field("epoch", v.epoch)
      .field("shard_id", v.shard_id)
      .field("range", Quoted{hex_range(v.start_key, v.end_key)})
      .finish();
}

void Debug<grpc::FragProperty>::fmt(Formatter& f, const grpc::FragProperty& v) {
  StructWriter(f, "FragProp")
      .field("c/s", Quoted{fmt::format("{}/{}", v.count, v.size)})
      .field("range", Quoted{hex_range(v.min_handle, v.max_handle)})
      .field("mid", Quoted{to_hex(v.mid_handle)})
      .finish();
}

void Debug<grpc::FragMeta>::fmt(Formatter& f, const grpc::FragMeta& v) {
  StructWriter w(f, "Frag");
  // Version 1 without a deleted set gives h: "1,false".
  w.field("h", Quoted{fmt::format("{},{}", v.format_version, v.has_deleted_set)})
      .field("P", v.frag_path)
      .field("segs", v.segs);
  // An absent property drops the field altogether, where the generic form would print None.
  if (v.property) w.field("prop", *v.property);
  w.finish();
}

// The slash is written even when del_suffix is empty, so segment s then prints as s/.
void Debug<grpc::IndexSegment>::fmt(Formatter& f, const grpc::IndexSegment& v) {
  f.write(v.seg_id);
  f.write('/');
  f.write(v.del_suffix);
}

// Neither part is quoted or escaped: bucket b with prefix p/q prints as b/p/q.
void Debug<grpc::S3Location>::fmt(Formatter& f, const grpc::S3Location& v) {
  f.write(v.bucket);
  f.write('/');
  f.write(v.prefix);
}

}  // namespace nusk::debug_fmt
