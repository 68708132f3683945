#pragma once
// The schema records the shard model works on, in one place.
// TEMPORARY stand-ins until the message structs land; the real header replaces
// this block.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nusk::grpc {
struct IndexSegment {
  std::string seg_id;
  std::string del_suffix;
};
struct FragProperty {
  uint64_t size = 0;
  uint64_t count = 0;
  std::string min_handle;
  std::string mid_handle;
  std::string max_handle;
};
struct FragMeta {
  uint64_t format_version = 0;
  std::string frag_path;
  bool has_deleted_set = false;
  std::vector<IndexSegment> segs;
  std::optional<FragProperty> property;
};
}  // namespace nusk::grpc

namespace nusk::common::shard {
using nusk::grpc::FragMeta;
using nusk::grpc::FragProperty;
using nusk::grpc::IndexSegment;
}  // namespace nusk::common::shard
