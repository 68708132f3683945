#include "src/common/shard/numeric.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace nusk::common::shard {

uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  // 2^64 is exactly representable; every double below it converts safely.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint64_t round_saturating_u64(double v) { return saturating_u64(std::round(v)); }

uint64_t ceil_saturating_u64(double v) { return saturating_u64(std::ceil(v)); }

namespace {

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

std::string to_chars_text(double v, std::chars_format fmt) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string f64_debug(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  double a = std::fabs(v);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16".
    std::string s = to_chars_text(v, std::chars_format::scientific);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  std::string s = to_chars_text(v, std::chars_format::fixed);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string f64_plain(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  return to_chars_text(v, std::chars_format::fixed);
}

}  // namespace nusk::common::shard

namespace nusk::common::shard {
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kDigits[] = "0123456789abcdef";
          out += "\\u{";
          if (c >> 4) out += kDigits[c >> 4];
          out += kDigits[c & 0xf];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}
}  // namespace nusk::common::shard
