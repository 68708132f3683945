#pragma once
// Key ranges of shards and the handle intervals of fragments.
//
// Keys are byte strings compared bytewise as unsigned bytes (std::string
// compares through char_traits<char>, which orders as unsigned char). A shard
// range is half-open [start, end); a fragment's min/max pair is closed at both
// ends. The tests below keep the two conventions apart.

#include <fmt/format.h>

#include <compare>
#include <string>
#include <string_view>
#include <variant>

namespace nusk::common::shard {

class RangeBound {
 public:
  struct NegInf {
    auto operator<=>(const NegInf&) const = default;
  };
  struct Key {
    std::string bytes;
    auto operator<=>(const Key&) const = default;
  };
  struct PosInf {
    auto operator<=>(const PosInf&) const = default;
  };

  RangeBound() : v_(NegInf{}) {}
  RangeBound(NegInf v) : v_(v) {}
  RangeBound(Key v) : v_(std::move(v)) {}
  RangeBound(PosInf v) : v_(v) {}

  static RangeBound neg_inf() { return NegInf{}; }
  static RangeBound pos_inf() { return PosInf{}; }
  static RangeBound key(std::string bytes) { return Key{std::move(bytes)}; }
  // Stored and wire forms: an empty byte string is the unbounded end of its side.
  static RangeBound from_start_bytes(std::string_view bytes);
  static RangeBound from_end_bytes(std::string_view bytes);

  bool is_neg_inf() const { return std::holds_alternative<NegInf>(v_); }
  bool is_pos_inf() const { return std::holds_alternative<PosInf>(v_); }
  bool is_key() const { return std::holds_alternative<Key>(v_); }
  // The key's bytes; nullptr for an unbounded bound.
  const std::string* key_bytes() const;
  // The stored form: the key's bytes, empty for either infinity.
  std::string to_bytes() const;

  // NegInf < every Key < PosInf; keys by their bytes (a proper prefix is smaller).
  auto operator<=>(const RangeBound&) const = default;
  bool operator==(const RangeBound&) const = default;

  // "-inf", "inf" or the lowercase hex of the key.
  std::string log_form() const;

 private:
  std::variant<NegInf, Key, PosInf> v_;
};

struct HandleRange {
  RangeBound start;
  RangeBound end;

  bool operator==(const HandleRange&) const = default;

  static HandleRange whole() { return {RangeBound::neg_inf(), RangeBound::pos_inf()}; }
  // A range from stored bytes (empty start: -inf, empty end: +inf).
  static HandleRange from_bytes(std::string_view start, std::string_view end);
  // A fragment's closed handle interval [min_handle, max_handle] held as a range.
  static HandleRange minmax(std::string_view min_handle, std::string_view max_handle) {
    return from_bytes(min_handle, max_handle);
  }

  RangeBound sortable_start() const { return start; }

  // The fragment's interval lies wholly inside this range:
  // start <= min and max < end.
  bool range_contains_minmax(const HandleRange& minmax) const;
  // The half-open queried range [s, e) shares a key with this range.
  bool range_overlaps_range(std::string_view s, std::string_view e) const;
  // The closed interval [min, max] shares a key with this half-open range.
  bool range_overlaps_minmax(std::string_view min_handle, std::string_view max_handle) const;
  // This closed interval (a fragment's min/max pair) shares a key with another
  // fragment's closed interval.
  bool minmax_overlaps_minmax(std::string_view min_handle, std::string_view max_handle) const;

  // "<start>..<end>".
  std::string log_form() const;
};

}  // namespace nusk::common::shard

template <>
struct fmt::formatter<nusk::common::shard::RangeBound> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nusk::common::shard::RangeBound& b, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(b.log_form(), ctx);
  }
};
template <>
struct fmt::formatter<nusk::common::shard::HandleRange> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nusk::common::shard::HandleRange& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.log_form(), ctx);
  }
};
