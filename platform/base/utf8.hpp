#pragma once
// The one check of UTF-8 text (RFC 3629): no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no cut-off sequence. Every text
// that is shown or stored is checked by it, so that what one layer takes as
// text another never escapes or refuses.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace nusk {

// Length of the well-formed sequence that starts at s[i] (1 to 4), or 0 when
// the bytes there are not one. Requires i < s.size().
size_t utf8_sequence_length(std::string_view s, size_t i);

// Whether s[i..] is well-formed UTF-8; s[i] is where the ASCII scan of
// is_utf8 stopped. Out of line: texts that leave ASCII are rare on the
// decoders' paths.
bool is_utf8_from(std::string_view s, size_t i);

// Whether all of `s` is well-formed UTF-8. Inline, since every decoded text
// field is checked: ASCII eight bytes at a time, the last word read where it
// ends (overlapping the one before), short texts four bytes at a time.
inline bool is_utf8(std::string_view s) {
  constexpr uint64_t kHigh64 = 0x8080808080808080ull;
  constexpr uint32_t kHigh32 = 0x80808080u;
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    size_t i = 0;
    uint64_t w;
    for (; n - i > 8; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (w & kHigh64) return is_utf8_from(s, i);
    }
    std::memcpy(&w, p + n - 8, 8);
    return (w & kHigh64) == 0 || is_utf8_from(s, i);
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & kHigh32) == 0 || is_utf8_from(s, 0);
  }
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return is_utf8_from(s, i);
  return true;
}

}  // namespace nusk
