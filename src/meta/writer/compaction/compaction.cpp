/*
 * Builds the identity of a compaction and the texts and speeds logged about it. A key comes either
 * from a request or from a running state, and the two must agree field by field to name the same
 * compaction. With the output fragments at hand, the applied state sums fragment sizes in KB,
 * divides by the seconds since the start and puts the figures into one log line.
 */
#include "src/meta/writer/compaction/compaction.hpp"

#include <fmt/format.h>

#include <cmath>

#include "components/nusk_grpc/json/log_forms.hpp"

namespace nusk::meta::writer::compaction {

namespace {

constexpr std::string_view kEmpty = "empty";

// Without a shard there is no key. With no input fragments the key keeps its default first and
// last names.
template <class Req>
std::optional<CompactionStateKey> key_of(const Req& req, const std::string& worker) {
  if (!req.shard) return std::nullopt;
  CompactionStateKey k;
  if (!req.input_frags.empty()) {
    k.first_frag = req.input_frags.front().frag_path;
    k.last_frag = req.input_frags.back().frag_path;
  }
  k.worker = worker;
  k.shard_id = req.shard->shard_id;
  k.seq = req.seq;
  return k;
}

// A fragment without a property counts as 0 here, though its path is still listed in the log line.
uint64_t sum_sizes(const std::vector<nusk::grpc::FragMeta>& frags) {
  uint64_t s = 0;
  for (const auto& f : frags)
    if (f.property) s += f.property->size;
  return s;
}

std::string quoted_paths(const std::vector<const std::string*>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    debug_fmt::append_quoted(out, *paths[i]);
  }
  out += "]";
  return out;
}

// Fixed decimals, with the non-finite values as the rest of the log texts
// print them.
std::string fixed(double v, int decimals) {
  // Caught before fmt, which would write a NaN in lower case.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{:.{}f}", v, decimals);
}

}  // namespace

std::optional<CompactionStateKey> CompactionStateKey::from_request(
    const nusk::grpc::CompactFragRequest& req) {
  return key_of(req, req.worker);
}

std::optional<CompactionStateKey> CompactionStateKey::from_request(
    const nusk::grpc::FinishCompactFragRequest& req) {
  // This request gives the worker in addr; its key equals that of a CompactFragRequest only if
  // addr and worker are the same text.
  return key_of(req, req.addr);
}

void CompactionStateKey::fmt_debug(debug_fmt::Formatter& f) const {
  std::string frags = first_frag + ".." + last_frag;
  debug_fmt::StructWriter(f, "CK")
      .field("shard_id", shard_id)
      .field("seq", seq)
      .field("frags", frags)
      .field("worker", worker)
      .finish();
}

size_t CompactionStateKeyHash::operator()(const CompactionStateKey& k) const {
  size_t h = std::hash<std::string>()(k.first_frag);
  // The hash so far takes part in each step, so the order of the fields matters and swapped first
  // and last names generally hash differently.
  auto mix = [&](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>()(k.last_frag));
  mix(std::hash<std::string>()(k.worker));
  mix(std::hash<uint64_t>()(k.shard_id));
  mix(std::hash<uint64_t>()(k.seq));
  return h;
}

std::string CompactionState::get_first_name() const {
  return input_frags.empty() ? std::string(kEmpty) : input_frags.front().f.frag_path;
}

std::string CompactionState::get_last_name() const {
  return input_frags.empty() ? std::string(kEmpty) : input_frags.back().f.frag_path;
}

CompactionStateKey CompactionState::get_compaction_state_key() const {
  // The values are positional: the worker comes before the two numbers, unlike in the debug text.
  return CompactionStateKey{get_first_name(), get_last_name(), worker, shard_id, seq};
}

uint64_t CompactionState::start_time_ms() const { return nusk::meta::writer::common::unix_ms(start_time); }

std::string CompactionState::to_short_string() const {
  std::string first = get_first_name(), last = get_last_name();
  std::string lvl;
  // The level is quoted even when it is a number: 3 gives L"3", and no level gives L"NaN".
  debug_fmt::append_quoted(lvl, level ? std::to_string(*level) : "NaN");
  return fmt::format("({},{},{},{},{}[{}]..[{}]..{},L{}),{}..{}", table_id, index_id, shard_id, seq, first,
                     offset, input_frags.size(), last, lvl, first, last);
}

void CompactionState::fmt_debug(debug_fmt::Formatter& f) const {
  std::optional<unsigned> lvl;
  if (level) lvl = *level;
  debug_fmt::StructWriter(f, "CompactionState")
      .field("shard_id", shard_id)
      .field("table_id", table_id)
      .field("index_id", index_id)
      .field("epoch", epoch)
      .field("seq", seq)
      .field("start_time", start_time_ms())
      .field("worker", worker)
      .field("upload_location", upload_location)
      .field("begin", get_first_name())
      .field("end", get_last_name())
      .field("count", input_frags.size())
      .field("level", lvl)
      .field("lvls", lvls)
      .finish();
}

double AppliedCompactionState::input_kb() const {
  uint64_t s = 0;
  for (const auto& e : state.input_frags)
    if (e.f.property) s += e.f.property->size;
  return static_cast<double>(s) / 1024.0;
}

double AppliedCompactionState::output_kb() const {
  return static_cast<double>(sum_sizes(output_frags)) / 1024.0;
}

double AppliedCompactionState::compute_compaction_speed(WallTime now) const {
  // 2048 bytes over 2 s give 1 KB per second. With no elapsed time the division gives infinity, or
  // NaN when the input is also 0.
  return input_kb() / nusk::meta::writer::common::elapsed_secs(state.start_time, now);
}

double AppliedCompactionState::compute_effective_speed(WallTime now) const {
  double in = input_kb(), out = output_kb();
  // An output larger than the input saved nothing and gives 0, not a negative speed; 4 KB shrunk
  // to 1 KB in 2 s gives 1.5.
  if (out > in) return 0.0;
  return (in - out) / nusk::meta::writer::common::elapsed_secs(state.start_time, now);
}

std::string AppliedCompactionState::describe_compaction(WallTime now) const {
  double in = input_kb(), out = output_kb();
  // Pointers avoid copying the paths; they stay valid because neither list changes during the
  // call.
  std::vector<const std::string*> in_paths, out_paths;
  for (const auto& e : state.input_frags) in_paths.push_back(&e.f.frag_path);
  for (const auto& f : output_frags) out_paths.push_back(&f.frag_path);
  // The rate is output over input, so 4 KB to 1 KB prints 0.25; an input of 0 gives NaN or inf,
  // which fixed() spells out.
  return fmt::format(
      "compaction_size={} KB->{} KB, rate={}, process={} kbps, effective={} kbps, frag_change: "
      "[{}]{}->[{}]{}",
      fixed(in, 4), fixed(out, 4), fixed(out / in, 2), fixed(compute_compaction_speed(now), 2),
      fixed(compute_effective_speed(now), 2), in_paths.size(), quoted_paths(in_paths), out_paths.size(),
      quoted_paths(out_paths));
}

}  // namespace nusk::meta::writer::compaction
