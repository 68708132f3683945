/*
 * Computes every change to a shard record without touching the record itself: appends, new
 * compactions and finished compactions read it as const and yield a ShardInfoUpdate holding full
 * replacement values. apply_update then moves those values in, so a rejected request or a failed
 * write leaves the record as it was. Appends and finished compactions raise seq by one, while
 * recording a new compaction changes just the progress. Splits and merges instead return fresh
 * records with seq 0 and an epoch above that of their sources.
 */
#include "src/meta/shard_info/shard_info.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "components/nusk_grpc/json/log_forms.hpp"
#include "platform/log/log.hpp"
#include "src/meta/metrics.hpp"

namespace nusk::meta::shard_info {

namespace {

using nusk::grpc::FragMeta;

// Level of a run [j, t) of the manifest: 2 base, 1 level 1, 0 level 0; none
// when it crosses a level boundary.
std::optional<uint8_t> run_level(const ShardManifest& m, size_t j, size_t t) {
  // The fragments lie in the order base, level 1, level 0, so two boundaries are enough to place a
  // run. With l1_begin 2 and l0_begin 5, [0, 2) gives 2, [2, 5) gives 1, [5, 7) gives 0, and [1,
  // 3) gives none.
  if (t <= m.l1_begin()) return 2;
  if (j >= m.l1_begin() && t <= m.l0_begin()) return 1;
  if (j >= m.l0_begin()) return 0;
  return std::nullopt;
}

// Adds up the lengths of the strings a fragment description carries, not the sizes of the structs
// around them. The result goes into the append log line and decides nothing.
uint64_t frag_desc_mem(const FragMeta& f) {
  uint64_t n = f.frag_path.size();
  for (const auto& s : f.segs) n += s.seg_id.size() + s.del_suffix.size();
  if (f.property)
    n += f.property->min_handle.size() + f.property->mid_handle.size() + f.property->max_handle.size();
  return n;
}

// A compaction of `input` (at `offset`, in `level`) of the shard as it
// stands now; start_time = `now`.
CompactionState new_compaction(const ShardInfo& shard, std::vector<SplittableFrag> input,
                               std::optional<uint8_t> level, uint64_t offset, rt::WallTime now) {
  const auto& m = shard.manifest;
  CompactionState s;
  s.shard_id = shard.shard_id;
  s.table_id = shard.table_id;
  s.index_id = shard.index_id;
  s.epoch = shard.epoch;
  s.seq = shard.seq;
  s.start_time = now;
  s.worker = shard.writer;
  s.upload_location = shard.frag_upload_location;
  s.input_frags = std::move(input);
  s.range = shard.range;
  s.offset = offset;
  s.level = level;
  // The level boundaries are captured with the input, because appends may change the manifest
  // while the compaction runs.
  s.lvls = {m.l1_begin(), m.l1_count(), m.l0_count()};
  return s;
}

}  // namespace

void ShardInfoAppendUpdate::fmt_debug(debug_fmt::Formatter& f) const {
  debug_fmt::StructWriter(f, "ShardInfoAppendUpdate")
      .field("shard_id", shard_id)
      .field("start_key", debug_fmt::Raw{start_key.log_form()})
      .field("frags", frags)
      .field("new_seq", new_seq)
      .field("is_base", is_base)
      .finish();
}

nusk::grpc::ShardManifestHeader ShardInfo::get_header() const {
  nusk::grpc::ShardManifestHeader h;
  h.shard_id = shard_id;
  h.start_key = range.start.to_bytes();
  h.end_key = range.end.to_bytes();
  h.epoch = epoch;
  h.seq = seq;
  return h;
}

uint64_t ShardInfo::get_total_estimated_bytes() const {
  return nusk::common::shard::estimated_bytes(manifest.fragments);
}

uint64_t ShardInfo::get_total_estimated_rows() const {
  return nusk::common::shard::estimated_rows(manifest.fragments);
}

// The byte estimate alone decides; the row estimate plays no part.
bool ShardInfo::should_split(const nusk::config::ShardConfig& cfg, bool lowered) const {
  return cfg.should_split(get_total_estimated_bytes(), lowered);
}

bool ShardInfo::is_overlapped_with_running_compaction(const std::vector<SplittableFrag>& candidates) const {
  for (const auto& [key, running] : progress.compaction_state) {
    // front() and back() on an empty vector are undefined behaviour, so a state without input is
    // passed over.
    if (running.input_frags.empty()) continue;
    const auto& first = running.input_frags.front();
    const auto& last = running.input_frags.back();
    for (const auto& c : candidates) {
      // A candidate that equals the first or last input of a running compaction counts as overlap.
      // If one runs over fragments 3 to 5, candidates 5 to 7 are turned down because of 5.
      if (!(c == first) && !(c == last)) continue;
      // The sums serve just the debug message, so they are skipped when that level is off. They
      // use whole sizes and counts, not scaled by a fragment's share.
      if (log::enabled(log::Level::Debug, kTarget)) {
        uint64_t bytes = 0, rows = 0, segs = 0;
        for (const auto& e : candidates) {
          if (e.f.property) {
            bytes += e.f.property->size;
            rows += e.f.property->count;
          }
          segs += e.f.segs.size();
        }
        log::write(
            log::Level::Debug, kTarget,
            fmt::format("schedule_compaction: can't compaction because of overlap with previous "
                        "compaction={}, current shard_id={}, shard fragments={}, input fragments={}, "
                        "bytes={} MB, rows={}, segs={}",
                        running.to_short_string(), shard_id, manifest.describe_level(), candidates.size(),
                        debug_fmt::format_f64(static_cast<double>(bytes) / 1048576.0), rows, segs));
      }
      return true;
    }
  }
  return false;
}

Result<AppendDeltaOutcome> ShardInfo::process_append_delta(
    const nusk::grpc::AppendDeltaFragMetaRequest& req) const {
  // All fragments are checked before anything is built, so a request is taken whole or not at all.
  // The later loops rely on this pass when they dereference property without a test.
  for (const auto& f : req.frag_metas) {
    if (!f.property) {
      return make_error(fmt::format("append_frag_meta: reject fragments for empty property {:?}, shard={:?}",
                                    debug_fmt::dbg(req), debug_fmt::dbg(*this)));
    }
    // Both the smallest and largest handle must fit this shard's range. A miss is an ordinary
    // outcome with a status, not an error, so the caller can tell it from a malformed request.
    if (!range.range_contains_minmax(HandleRange::minmax(f.property->min_handle, f.property->max_handle))) {
      NUSK_INFO(
          kTarget,
          "append_frag_meta: reject fragments for bound, fragment={:?}, expected={}, epoch={}, shard_id={}",
          debug_fmt::dbg(f), range, epoch, shard_id);
      return AppendDeltaOutcome{AppendRefused{16}};
    }
  }
  // A request with no fragments also gets a new seq and still moves the CDC file position forward.
  uint64_t new_seq = seq + 1;
  ShardInfoUpdate u;
  // The copy gets room for the new entries up front, so the old ones are
  // copied once and never moved again.
  u.manifest.emplace();
  u.manifest->fragments.reserve(manifest.fragments.size() + req.frag_metas.size());
  u.manifest->fragments.insert(u.manifest->fragments.end(), manifest.fragments.begin(),
                               manifest.fragments.end());
  // The fragments were copied by hand into a fresh manifest, so the level boundaries have to be
  // carried over too. Without them the new manifest would place its old entries in the wrong
  // levels.
  u.manifest->first_l0 = manifest.first_l0;
  u.manifest->first_l1 = manifest.first_l1;
  u.manifest->append_delta_fragments(req.frag_metas, {shard_id, new_seq});
  // apply_update replaces the progress as a whole, so the update starts from a full copy. Setting
  // just the CDC file would drop the running compactions.
  u.progress = progress;
  u.progress->cdc_s3_last_file = req.last_cdc_file;

  uint64_t size = 0, rows = 0, segs = 0, mem = 24;
  for (const auto& f : req.frag_metas) {
    size += f.property->size;
    rows += f.property->count;
    segs += f.segs.size();
    mem += frag_desc_mem(f);
  }
  if (log::enabled(log::Level::Info, kTarget)) {
    std::string ranges;
    for (size_t i = 0; i < req.frag_metas.size(); ++i) {
      if (i) ranges += "&";
      const auto& p = *req.frag_metas[i].property;
      ranges += HandleRange::minmax(p.min_handle, p.max_handle).log_form();
    }
    NUSK_INFO(kTarget,
              "append_frag_meta: start append frag, shard_id={}, new_seq={}, range={}, append_len={}, "
              "append_size={}, append_rows={}, append_segs={}, append_frag_mem={}, new_frag_len={}, "
              "cdc_last_file={}",
              req.shard_id, new_seq, ranges, req.frag_metas.size(), size, rows, segs, mem,
              u.manifest->fragments.size(), req.last_cdc_file);
  }
  u.seq = new_seq;
  u.shard_id = shard_id;
  u.append_bytes = size;
  return AppendDeltaOutcome{std::move(u)};
}

Result<ShardInfoUpdate> ShardInfo::process_add_compaction(std::vector<SplittableFrag> input) const {
  if (input.empty())
    return make_error("schedule_compaction: no input fragments, shard=" + debug_fmt::to_debug_string(*this));
  const std::string& first_path = input.front().f.frag_path;
  // Just the first input is looked up, by path; the others are taken to follow it in manifest
  // order. The caller must therefore pass neighbouring fragments.
  auto found = std::find_if(manifest.fragments.begin(), manifest.fragments.end(),
                            [&](const SplittableFrag& e) { return e.f.frag_path == first_path; });
  if (found == manifest.fragments.end()) {
    return make_error(fmt::format("schedule_compaction: can't find corresponding fragment {}, shard={:?}",
                                  nusk::common::shard::frags_log_form(input), debug_fmt::dbg(*this)));
  }
  size_t j = static_cast<size_t>(found - manifest.fragments.begin());
  // With the first input at index 4 and three inputs, the run is [4, 7). The length has to be read
  // here, before input is moved into the state below.
  size_t t = j + input.size();
  auto level = run_level(manifest, j, t);
  if (!level) {
    return make_error(
        fmt::format("schedule_compaction: can't compaction fragments from different levels, "
                    "fragments[{}]={}, shard={:?}, "
                    "offset: [{}..{}), l0_offset={}",
                    input.size(), nusk::common::shard::frags_log_form(input), debug_fmt::dbg(*this), j, t,
                    manifest.first_l0));
  }
  auto state = new_compaction(*this, std::move(input), level, j, stats.wall_now());
  auto key = state.get_compaction_state_key();
  // seq stays unset, since starting a compaction leaves the fragments unchanged.
  ShardInfoUpdate u;
  u.progress = progress;
  // The state is copied into the progress here and moved into the update's own field next, so this
  // order matters. An entry already under the same key is replaced.
  u.progress->compaction_state.insert_or_assign(key, state);
  u.compaction.emplace(std::move(key), std::move(state));
  u.shard_id = shard_id;
  return u;
}

Result<ShardInfoUpdate> ShardInfo::process_apply_compaction(const CompactionStateKey& key,
                                                            const CompactionState& state,
                                                            std::vector<FragMeta> outputs) const {
  ShardInfoUpdate u;
  u.progress = progress;
  // A key that is no longer there is logged, and the outputs are still applied.
  if (u.progress->compaction_state.erase(key) == 0) {
    NUSK_ERROR(kTarget, "process_apply_compaction: can't remove compaction key in shard, key:{:?}",
               debug_fmt::dbg(key));
  }
  uint64_t new_seq = seq + 1;
  std::vector<SplittableFrag> out;
  out.reserve(outputs.size());
  // Outputs belong to this shard alone, so they enter with share 1.0 and count in full in the
  // estimates. They carry the new seq as their origin.
  for (auto& f : outputs) out.push_back(SplittableFrag{std::move(f), {shard_id, new_seq}, 1.0});
  u.manifest = manifest;
  // The inputs are swapped for the outputs in a copy of the manifest. If that fails, the error
  // gains the compaction state as context and the record keeps its old fragments.
  if (auto r = u.manifest->splice(state.input_frags, std::move(out)); !r) {
    return std::unexpected(std::move(r).error().context(
        fmt::format("process_apply_compaction: compaction_state={:?}", debug_fmt::dbg(state))));
  }
  u.seq = new_seq;
  u.shard_id = shard_id;
  return u;
}

std::vector<ShardInfo> ShardInfo::new_from_split(const std::vector<HandleRange>& ranges,
                                                 std::vector<std::string> writers) const {
  uint64_t n = ranges.size();
  std::vector<ShardInfo> children;
  children.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The values follow the field order of ShardInfo, so reordering its members breaks this list.
    // All children get the same epoch: a parent at 4 split into three gives 7 for each. They keep
    // the parent's shard_id at this point.
    ShardInfo c{table_id,      index_id,
                shard_id,      ranges[i],
                epoch + n,     0,
                manifest,      i < writers.size() ? std::move(writers[i]) : std::string(),
                progress,      frag_upload_location,
                stats.split(n)};
    // Each child starts with the parent's full manifest and is then cut down to its own range.
    c.manifest.trim_fragments(ranges[i], n);
    children.push_back(std::move(c));
  }
  return children;
}

Result<ShardInfo> ShardInfo::new_from_merge(const std::vector<ShardInfo>& shards, std::string writer) {
  if (shards.empty()) return make_error("merge_shards: no shards to merge");
  // The first shard is the template: its ids, upload location and statistics carry over, and the
  // copy shares its statistics cells.
  ShardInfo merged = shards.front();
  uint64_t max_epoch = 0;
  for (const auto& s : shards) max_epoch = std::max(max_epoch, s.epoch);
  // One above the highest source epoch, so the merged range is newer than all of its parts; epochs
  // 3 and 5 give 6.
  merged.epoch = max_epoch + 1;
  merged.seq = 0;
  // Takes the outer bounds without checking for gaps, so the shards must come in key order.
  merged.range = HandleRange{shards.front().range.start, shards.back().range.end};
  merged.writer = std::move(writer);
  for (size_t i = 1; i < shards.size(); ++i) merged.progress.merge(shards[i].progress);
  for (size_t i = 1; i < shards.size(); ++i) {
    // The first manifest that can't be merged ends the whole merge. The sources are const and stay
    // as they were.
    if (auto r = merged.manifest.merge(shards[i].manifest); !r) {
      nusk::meta::metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"merge_failed_overlap"}).inc();
      std::string ids;
      for (size_t k = 0; k < shards.size(); ++k) {
        if (k) ids += "|";
        ids += std::to_string(shards[k].shard_id);
      }
      return make_error(fmt::format("merge_shards failed={}, new_shard={}, old_shard_id={}, old_shards={}",
                                    r.error().message(), shards.front().shard_id, shards[i].shard_id,
                                    debug_fmt::to_debug_string(ids)));
    }
  }
  return merged;
}

// Absent fields keep their current values. Progress and manifest are replaced whole, so an update
// computed before another one was applied would undo that other change. The shard_id, compaction
// and append_bytes fields are not read here.
void ShardInfo::apply_update(ShardInfoUpdate update) {
  if (update.seq) seq = *update.seq;
  if (update.progress) progress = std::move(*update.progress);
  if (update.manifest) manifest = std::move(*update.manifest);
  if (update.writer) writer = std::move(*update.writer);
}

void ShardInfo::fmt_debug(debug_fmt::Formatter& f) const {
  // The manifest is printed as its number of fragments to keep log lines short, while the two
  // totals are computed anew from the fragments on each call.
  debug_fmt::StructWriter(f, "ShardInfo")
      .field("table_id", table_id)
      .field("index_id", index_id)
      .field("shard_id", shard_id)
      .field("range", debug_fmt::Raw{range.log_form()})
      .field("epoch", epoch)
      .field("seq", seq)
      .field("manifest", manifest.fragments.size())
      .field("writer", writer)
      .field("progress", progress)
      .field("frag_upload_location", frag_upload_location)
      .field_with("stats", [&](debug_fmt::Formatter& g) { g.write(stats.log_form()); })
      .field("total_bytes", get_total_estimated_bytes())
      .field("total_rows", get_total_estimated_rows())
      .finish();
}

}  // namespace nusk::meta::shard_info
