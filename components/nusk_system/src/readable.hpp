#pragma once
// Sizes and durations written as text with units ("4GiB", "1h30m"), as the
// configuration file holds them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace nusk::toml {
class Node;
}

namespace nusk_system::readable {

// A double converted to u64 by truncation toward zero: negative and NaN give
// 0, anything at or beyond 2^64 gives the largest value. Never undefined.
uint64_t saturating_f64_to_u64(double v);

// A count of bytes.
struct ReadableSize {
  uint64_t bytes = 0;

  static constexpr uint64_t KIB = 1024;
  static constexpr uint64_t MIB = KIB * 1024;
  static constexpr uint64_t GIB = MIB * 1024;
  static constexpr uint64_t TIB = GIB * 1024;
  static constexpr uint64_t PIB = TIB * 1024;

  static constexpr ReadableSize kib(uint64_t n) { return {n * KIB}; }
  static constexpr ReadableSize mib(uint64_t n) { return {n * MIB}; }
  static constexpr ReadableSize gib(uint64_t n) { return {n * GIB}; }

  constexpr uint64_t as_bytes() const { return bytes; }

  // "4GiB", "4 G", "1.5K", "100": see readable.cpp for the grammar and the
  // error texts.
  static nusk::Result<ReadableSize> parse(std::string_view text);
  // A configuration value: a string with a unit, or a non-negative integer
  // taken as bytes. Anything else fails with the expectation "valid size".
  static nusk::Result<ReadableSize> from_toml(const nusk::toml::Node& node);

  // The largest unit that divides the size exactly ("4GiB", "1536B"); parses
  // back to the same size.
  std::string to_string() const;

  friend constexpr bool operator==(ReadableSize, ReadableSize) = default;
  friend constexpr auto operator<=>(ReadableSize, ReadableSize) = default;
};

// A span of time: whole seconds plus nanoseconds (0..999999999). Parsed
// durations are whole microseconds.
struct ReadableDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  static constexpr ReadableDuration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr ReadableDuration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000u};
  }
  static constexpr ReadableDuration from_micros(uint64_t us) {
    return {us / 1000000, static_cast<uint32_t>(us % 1000000) * 1000u};
  }

  constexpr uint64_t as_secs() const { return secs; }
  constexpr uint32_t subsec_nanos() const { return nanos; }
  // Whole milliseconds / microseconds / nanoseconds, saturating at the
  // largest u64.
  uint64_t as_millis() const;
  uint64_t as_micros() const;
  uint64_t as_nanos() const;
  bool is_zero() const { return secs == 0 && nanos == 0; }
  // For timers: saturates at the largest representable nanosecond count.
  std::chrono::nanoseconds to_chrono() const;

  // "1h30m", "1s500ms", "" (zero): see readable.cpp.
  static nusk::Result<ReadableDuration> parse(std::string_view text);
  // A configuration value: only a string is accepted ("valid duration").
  static nusk::Result<ReadableDuration> from_toml(const nusk::toml::Node& node);

  // Groups in falling unit order ("1h30m", "1s500ms", "0s"); parses back to
  // the same duration (sub-microsecond parts are not printed).
  std::string to_string() const;

  friend constexpr bool operator==(ReadableDuration, ReadableDuration) = default;
  friend constexpr auto operator<=>(ReadableDuration, ReadableDuration) = default;
};

}  // namespace nusk_system::readable
