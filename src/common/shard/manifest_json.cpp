/*
 * Converts a shard manifest to and from its stored JSON document. The two Record specialisations
 * list the fields, and the JSON library walks them in both directions. Reading then repairs the
 * level indices, so callers get a manifest whose indices fit its fragment list.
 */
#include "src/common/shard/manifest_json.hpp"

#include <algorithm>

#include "components/nusk_grpc/json/schema_json.hpp"
#include "platform/json/json.hpp"

namespace nusk::common::shard {
namespace {

// A share is any JSON number; null (how a non-finite share is written) is an
// error on reading.
struct ShareCodec {
  static bool read(json::Reader& r, double& v) { return r.read_f64(v, "f64"); }
  static void write(json::Writer& w, double v) { w.f64(v); }
};

}  // namespace
}  // namespace nusk::common::shard

template <>
struct nusk::json::Record<nusk::common::shard::SplittableFrag> {
  using T = nusk::common::shard::SplittableFrag;
  static constexpr std::string_view name = "SplittableFrag";
  static constexpr auto fields() {
    // The order matters as well as the names: it is the order of writing and the meaning of each
    // position in the array form [f, c, p].
    return std::tuple{field("f", &T::f), field("c", &T::c),
                      field<nusk::common::shard::ShareCodec>("p", &T::p)};
  }
};

template <>
struct nusk::json::Record<nusk::common::shard::ShardManifest> {
  using T = nusk::common::shard::ShardManifest;
  static constexpr std::string_view name = "ShardManifest";
  static constexpr auto fields() {
    return std::tuple{field("fragments", &T::fragments), field("first_l0", &T::first_l0),
                      field("first_l1", &T::first_l1)};
  }
};

namespace nusk::common::shard {

void append_manifest_document(std::string& out, const ShardManifest& m) { json::append_json(out, m); }

std::string write_manifest_document(const ShardManifest& m) {
  std::string out;
  // A size guess to limit regrowth; longer entries still fit.
  out.reserve(64 + m.fragments.size() * 400);
  append_manifest_document(out, m);
  return out;
}

Result<ShardManifest> read_manifest_document(std::string_view text) {
  ShardManifest m;
  NUSK_TRY(json::from_json(text, m));
  // first_l0 must be clamped first, because it is the upper limit for first_l1.
  m.first_l0 = std::min<uint64_t>(m.first_l0, m.fragments.size());
  m.first_l1 = std::min<uint64_t>(m.first_l1, m.first_l0);
  return m;
}

}  // namespace nusk::common::shard
