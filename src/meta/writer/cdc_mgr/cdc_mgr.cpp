/*
 * Records how far a shard has got through its CDC files, as the name of the last one, and orders
 * such names by the number in them. Merging two progresses keeps the name with the lower number,
 * or clears it when the two can't be compared. The JSON document carries that name alone, with
 * ProgressDoc and its Record giving the field layout for both writing and reading.
 */
#include "src/meta/writer/cdc_mgr/cdc_mgr.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace nusk::meta::writer::cdc_mgr {

namespace {

void erase_all(std::string& s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// The stored part of a progress.
struct ProgressDoc {
  std::string cdc_s3_last_file;
};

}  // namespace
}  // namespace nusk::meta::writer::cdc_mgr

template <>
struct nusk::json::Record<nusk::meta::writer::cdc_mgr::ProgressDoc> {
  static constexpr std::string_view name = "ShardBuildProgress";
  static constexpr auto fields() {
    return std::tuple{field("cdc_s3_last_file", &nusk::meta::writer::cdc_mgr::ProgressDoc::cdc_s3_last_file)};
  }
};

namespace nusk::meta::writer::cdc_mgr {

// Reads the last path component: "a/CDC0012.json" is cut to "0012" and gives 12. One leading '+'
// is accepted; nothing left, or a character that is no digit, is an error.
Result<uint64_t> get_cdc_seq(std::string_view name) {
  auto slash = name.rfind('/');
  std::string rest(slash == std::string_view::npos ? name : name.substr(slash + 1));
  erase_all(rest, "CDC");
  erase_all(rest, ".json");
  std::string_view digits = rest;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool ok = !digits.empty();
  uint64_t v = 0;
  for (char c : digits) {
    // Checked before multiplying, so v can't wrap: at v = 1844674407370955161 a digit 5 just
    // reaches UINT64_MAX, a 6 is refused.
    if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok) return make_error("can't parse cdc seq: " + debug_fmt::to_debug_string(std::string(name)));
  return v;
}

void ShardBuildProgress::merge(const ShardBuildProgress& other) {
  if (cdc_s3_last_file.empty() || other.cdc_s3_last_file.empty()) {
    cdc_s3_last_file.clear();
    return;
  }
  auto mine = get_cdc_seq(cdc_s3_last_file);
  auto theirs = get_cdc_seq(other.cdc_s3_last_file);
  if (!mine || !theirs) {
    // Which of the two files the merged shard has caught up with is unknown;
    // an empty name makes the worker start from what it knows itself.
    NUSK_ERROR(kTarget, "merge progress: {}, clearing cdc_s3_last_file",
               (!mine ? mine.error() : theirs.error()).message());
    cdc_s3_last_file.clear();
    return;
  }
  // The lower number wins, so no file that one side has yet to reach counts as done: 12 merged
  // with 9 gives 9.
  if (*theirs < *mine) cdc_s3_last_file = other.cdc_s3_last_file;
}

void ShardBuildProgress::fmt_debug(debug_fmt::Formatter& f) const {
  debug_fmt::StructWriter(f, "ShardBuildProgress")
      .field("cdc_s3_last_file", cdc_s3_last_file)
      .field_with("compaction_state",
                  [&](debug_fmt::Formatter& g) {
                    auto m = debug_fmt::map_writer(g);
                    for (const auto& [k, v] : compaction_state) m.key_value(k, v);
                    m.finish();
                  })
      .finish();
}

std::string write_progress_document(const ShardBuildProgress& p) {
  return json::to_json(ProgressDoc{p.cdc_s3_last_file});
}

// compaction_state is not stored, so it comes back as a new ShardBuildProgress has it.
Result<ShardBuildProgress> read_progress_document(std::string_view text) {
  auto doc = NUSK_TRY(json::from_json<ProgressDoc>(text));
  ShardBuildProgress p;
  p.cdc_s3_last_file = std::move(doc.cdc_s3_last_file);
  return p;
}

}  // namespace nusk::meta::writer::cdc_mgr
