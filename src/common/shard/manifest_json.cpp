#include "src/common/shard/manifest_json.hpp"

#include <algorithm>

#include "platform/json/json.hpp"

namespace nusk::common::shard {

namespace {

// The stored fragment form, read and written through the shared record codec.
struct SegDoc {
  std::string seg_id;
  std::string del_suffix;
};
struct PropDoc {
  uint64_t size = 0;
  uint64_t count = 0;
  std::string min_handle;
  std::string mid_handle;
  std::string max_handle;
};
struct FragDoc {
  uint64_t format_version = 0;
  std::string frag_path;
  bool has_deleted_set = false;
  std::vector<SegDoc> segs;
  std::optional<PropDoc> property;
};
struct EntryDoc {
  FragDoc f;
  std::pair<uint64_t, uint64_t> c;
  double p = 0;
};
struct ManifestDoc {
  std::vector<EntryDoc> fragments;
  uint64_t first_l0 = 0;
  uint64_t first_l1 = 0;
};

// A share is any JSON number; null (how a non-finite share is written) is an
// error on reading.
struct ShareCodec {
  static bool read(json::Reader& r, double& v) { return r.read_f64(v, "f64"); }
  static void write(json::Writer& w, double v) { w.f64(v); }
};

}  // namespace
}  // namespace nusk::common::shard

namespace nusk::json {
using namespace nusk::common::shard;
template <>
struct Record<SegDoc> {
  static constexpr std::string_view name = "IndexSegment";
  static constexpr auto fields() {
    return std::tuple{field("seg_id", &SegDoc::seg_id), field("del_suffix", &SegDoc::del_suffix)};
  }
};
template <>
struct Record<PropDoc> {
  static constexpr std::string_view name = "FragProperty";
  static constexpr auto fields() {
    return std::tuple{field("size", &PropDoc::size), field("count", &PropDoc::count),
                      field<Bytes>("min_handle", &PropDoc::min_handle),
                      field<Bytes>("mid_handle", &PropDoc::mid_handle),
                      field<Bytes>("max_handle", &PropDoc::max_handle)};
  }
};
template <>
struct Record<FragDoc> {
  static constexpr std::string_view name = "FragMeta";
  static constexpr auto fields() {
    return std::tuple{field("format_version", &FragDoc::format_version),
                      field("frag_path", &FragDoc::frag_path),
                      field("has_deleted_set", &FragDoc::has_deleted_set), field("segs", &FragDoc::segs),
                      field("property", &FragDoc::property)};
  }
};
template <>
struct Record<EntryDoc> {
  static constexpr std::string_view name = "SplittableFrag";
  static constexpr auto fields() {
    return std::tuple{field("f", &EntryDoc::f), field("c", &EntryDoc::c),
                      field<ShareCodec>("p", &EntryDoc::p)};
  }
};
template <>
struct Record<ManifestDoc> {
  static constexpr std::string_view name = "ShardManifest";
  static constexpr auto fields() {
    return std::tuple{field("fragments", &ManifestDoc::fragments), field("first_l0", &ManifestDoc::first_l0),
                      field("first_l1", &ManifestDoc::first_l1)};
  }
};
}  // namespace nusk::json

namespace nusk::common::shard {

namespace {

FragDoc to_doc(const FragMeta& f) {
  FragDoc d{f.format_version, f.frag_path, f.has_deleted_set, {}, std::nullopt};
  d.segs.reserve(f.segs.size());
  for (const auto& s : f.segs) d.segs.push_back({s.seg_id, s.del_suffix});
  if (f.property) {
    const auto& p = *f.property;
    d.property = PropDoc{p.size, p.count, p.min_handle, p.mid_handle, p.max_handle};
  }
  return d;
}

FragMeta from_doc(FragDoc&& d) {
  FragMeta f;
  f.format_version = d.format_version;
  f.frag_path = std::move(d.frag_path);
  f.has_deleted_set = d.has_deleted_set;
  f.segs.reserve(d.segs.size());
  for (auto& s : d.segs) f.segs.push_back({std::move(s.seg_id), std::move(s.del_suffix)});
  if (d.property) {
    auto& p = *d.property;
    f.property = FragProperty{p.size, p.count, std::move(p.min_handle), std::move(p.mid_handle),
                              std::move(p.max_handle)};
  }
  return f;
}

}  // namespace

void append_manifest_document(std::string& out, const ShardManifest& m) {
  // The entries are written one by one so no mirror of the whole list is built.
  json::Writer w(out);
  w.begin_object();
  w.key("fragments");
  w.begin_array();
  for (const auto& e : m.fragments) {
    EntryDoc d{to_doc(e.f), e.c, e.p};
    json::write(w, d);
  }
  w.end_array();
  w.key("first_l0");
  w.u64(m.first_l0);
  w.key("first_l1");
  w.u64(m.first_l1);
  w.end_object();
}

std::string write_manifest_document(const ShardManifest& m) {
  std::string out;
  out.reserve(64 + m.fragments.size() * 256);
  append_manifest_document(out, m);
  return out;
}

Result<ShardManifest> read_manifest_document(std::string_view text) {
  ManifestDoc doc;
  NUSK_TRY(json::from_json(text, doc));
  ShardManifest m;
  m.fragments.reserve(doc.fragments.size());
  for (auto& e : doc.fragments) m.fragments.push_back(SplittableFrag{from_doc(std::move(e.f)), e.c, e.p});
  m.first_l0 = std::min<uint64_t>(doc.first_l0, m.fragments.size());
  m.first_l1 = std::min<uint64_t>(doc.first_l1, m.first_l0);
  return m;
}

}  // namespace nusk::common::shard
