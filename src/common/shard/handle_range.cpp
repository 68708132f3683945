/*
 * Compares ranges of byte-string keys whose ends may be infinite. Empty bytes mean no limit: minus
 * infinity as a start, plus infinity as an end. The end of a range is exclusive, while a min/max
 * pair includes its maximum, and this decides between < and <= in each test.
 */
#include "src/common/shard/handle_range.hpp"

#include "platform/debug_fmt/debug_fmt.hpp"

namespace nusk::common::shard {

RangeBound RangeBound::from_start_bytes(std::string_view bytes) {
  if (bytes.empty()) return neg_inf();
  return key(std::string(bytes));
}

RangeBound RangeBound::from_end_bytes(std::string_view bytes) {
  if (bytes.empty()) return pos_inf();
  return key(std::string(bytes));
}

const std::string* RangeBound::key_bytes() const {
  if (auto* k = std::get_if<Key>(&v_)) return &k->bytes;
  return nullptr;
}

std::string RangeBound::to_bytes() const {
  // Both infinities give empty bytes, so the reader must know which end they came from.
  if (auto* k = key_bytes()) return *k;
  return {};
}

std::string RangeBound::log_form() const {
  if (is_neg_inf()) return "-inf";
  if (is_pos_inf()) return "inf";
  return debug_fmt::to_hex(*key_bytes());
}

HandleRange HandleRange::from_bytes(std::string_view start, std::string_view end) {
  return {RangeBound::from_start_bytes(start), RangeBound::from_end_bytes(end)};
}

bool HandleRange::range_contains_minmax(const HandleRange& minmax) const {
  // The maximum belongs to the pair, so it must lie strictly below the exclusive end.
  return start <= minmax.start && minmax.end < end;
}

bool HandleRange::range_overlaps_range(std::string_view s, std::string_view e) const {
  // Ranges that only touch do not overlap: a..c and c..e share no key.
  return start < RangeBound::from_end_bytes(e) && RangeBound::from_start_bytes(s) < end;
}

bool HandleRange::range_overlaps_minmax(std::string_view min_handle, std::string_view max_handle) const {
  return start <= RangeBound::from_end_bytes(max_handle) && RangeBound::from_start_bytes(min_handle) < end;
}

bool HandleRange::minmax_overlaps_minmax(std::string_view min_handle, std::string_view max_handle) const {
  // Here both sides include their ends, so one shared key is enough.
  return start <= RangeBound::from_end_bytes(max_handle) && RangeBound::from_start_bytes(min_handle) <= end;
}

std::string HandleRange::log_form() const { return start.log_form() + ".." + end.log_form(); }

}  // namespace nusk::common::shard
