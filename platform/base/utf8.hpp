#pragma once
// The one check of UTF-8 text (RFC 3629): no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no cut-off sequence. Every text
// that is shown or stored is checked by it, so that what one layer takes as
// text another never escapes or refuses.

#include <cstddef>
#include <string_view>

namespace nusk {

// Length of the well-formed sequence that starts at s[i] (1 to 4), or 0 when
// the bytes there are not one. Requires i < s.size().
size_t utf8_sequence_length(std::string_view s, size_t i);

// Whether all of `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

}  // namespace nusk
