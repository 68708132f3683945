#pragma once
// Protobuf wire primitives: wire types, field keys, varints, zig-zag and
// fixed-width values. Writers work on raw pointers into a buffer that the
// caller has sized exactly; readers are bounded by the end of the input.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace nusk::proto {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// The names used in decode errors ("invalid wire type: Varint (expected ...)").
std::string_view wire_type_name(WireType wt);

constexpr uint64_t make_key(uint32_t tag, WireType wt) { return (uint64_t{tag} << 3) | uint64_t(wt); }

constexpr size_t varint_size(uint64_t v) {
  // Most values that are sized (lengths, small counts) take one byte.
  if (v < 0x80) [[likely]]
    return 1;
  // 1 + floor(bit_width / 7), computed without a loop.
  return size_t((std::bit_width(v) * 9 + 64) / 64);
}

constexpr uint32_t zigzag32(int32_t v) { return (uint32_t(v) << 1) ^ uint32_t(v >> 31); }
constexpr uint64_t zigzag64(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
constexpr int32_t unzigzag32(uint32_t v) { return int32_t((v >> 1) ^ (~(v & 1) + 1)); }
constexpr int64_t unzigzag64(uint64_t v) { return int64_t((v >> 1) ^ (~(v & 1) + 1)); }

inline uint8_t* write_varint(uint8_t* p, uint64_t v) {
  if (v < 0x80) [[likely]] {
    *p = uint8_t(v);
    return p + 1;
  }
  if (v < 0x4000) {
    p[0] = uint8_t(v | 0x80);
    p[1] = uint8_t(v >> 7);
    return p + 2;
  }
  while (v >= 0x80) {
    *p++ = uint8_t(v | 0x80);
    v >>= 7;
  }
  *p++ = uint8_t(v);
  return p;
}

inline uint8_t* write_fixed32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
  return p + 4;
}

inline uint8_t* write_fixed64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
  return p + 8;
}

// Copies n bytes; short copies (keys, handles, names) stay inline as two
// overlapping loads and stores instead of a library call.
inline void copy_bytes(uint8_t* dst, const char* src, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n > 16 && n <= 32) {
    uint64_t a[2], b[2];
    std::memcpy(a, src, 16);
    std::memcpy(b, src + n - 16, 16);
    std::memcpy(dst, a, 16);
    std::memcpy(dst + n - 16, b, 16);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) dst[i] = uint8_t(src[i]);
  } else {
    std::memcpy(dst, src, n);
  }
}

[[gnu::always_inline]] inline uint8_t* write_bytes(uint8_t* p, std::string_view s) {
  size_t n = s.size();
  if (n < 0x80) [[likely]] {
    *p++ = uint8_t(n);
  } else {
    p = write_varint(p, n);
  }
  copy_bytes(p, s.data(), n);
  return p + n;
}

// A varint read by read_varint_slow: where it ends (none when the bytes are
// not a varint) and its value; returned in registers.
struct VarintRead {
  const uint8_t* next;
  uint64_t value;
};

// Reads a varint of at most ten bytes; the tenth may only carry the last bit
// of a 64-bit value. No `next` for a cut-off, overlong or overflowing varint.
// Out of line, so that the one- and two-byte paths of read_varint stay small
// enough to be inlined into every field reader.
[[gnu::noinline]] inline VarintRead read_varint_slow(const uint8_t* p, const uint8_t* end) {
  size_t avail = size_t(end - p);
  size_t n = avail < 10 ? avail : 10;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      if (i == 9 && b >= 2) return {nullptr, 0};
      return {p + i + 1, v};
    }
  }
  return {nullptr, 0};
}

[[gnu::always_inline]] inline bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  if (p < end && *p < 0x80) [[likely]] {
    out = *p++;
    return true;
  }
  if (end - p >= 2 && p[1] < 0x80) {
    out = uint64_t(p[0] & 0x7F) | (uint64_t(p[1]) << 7);
    p += 2;
    return true;
  }
  VarintRead r = read_varint_slow(p, end);
  if (!r.next) return false;
  p = r.next;
  out = r.value;
  return true;
}

inline uint32_t load_fixed32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline uint64_t load_fixed64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
  return v;
}

}  // namespace nusk::proto
