/*
 * Turns text such as "1.5K" or "1h30m" into byte counts and durations, and prints them back. Both
 * parsers trim Unicode white space and then insist on ASCII, so the remaining steps can work byte
 * by byte. Numbers go through parse_f64, are scaled by their unit and end in
 * saturating_f64_to_u64, so a huge value clamps instead of failing; a plain byte count takes an
 * exact integer path that refuses overflow. The from_toml functions check the node's kind first,
 * hand strings to parse and pass its message on through the node.
 */
#include "components/nusk_system/src/readable.hpp"

#include <locale.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <optional>

#include "platform/base/utf8.hpp"
#include "platform/toml/toml.hpp"

namespace nusk_system::readable {
namespace {

using nusk::make_error;
using nusk::Result;

// Decodes one UTF-8 code point at `i` (advancing it); a byte that starts no
// well-formed sequence comes back alone as U+FFFD, which never counts as
// white space.
char32_t decode_at(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = nusk::utf8_sequence_length(s, i);
  if (len <= 1) {
    ++i;
    return len == 1 ? c : 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // C2 A0 gives 2, then 2 << 6 | 0x20 = 0xA0.
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  // Leading.
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!is_space(decode_at(s, next))) break;
    i = next;
  }
  s.remove_prefix(i);
  // Trailing: find the last code point that is not white space.
  size_t end = 0;
  // Scans forwards because code points are decoded from their lead byte. For "a b " end moves to 1
  // and then to 3, so inner white space survives and only the tail is cut.
  for (size_t j = 0; j < s.size();)
    if (!is_space(decode_at(s, j))) end = j;  // j is now past that code point
  return s.substr(0, end);
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal float: [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits].
// Values beyond the range of a double become infinity or zero.
std::optional<double> parse_f64(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "1." and ".5" pass, "." and "+" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole text must match. This also keeps out forms that strtod_l would accept by itself,
  // such as hexadecimal, "inf" and "nan".
  if (i != s.size()) return std::nullopt;
  // Pinned to the C locale so that the decimal point stays '.' whatever locale the process sets;
  // created on first use and then kept.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // strtod_l needs a terminating zero, which a string_view does not promise.
  std::string buf(s);
  return strtod_l(buf.c_str(), nullptr, c_locale);  // ERANGE gives ±inf or 0, as wanted
}

const char* const kSupportedUnits = "only B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, and PiB are supported: ";
const char* const kDurationUnits = "valid duration, only d, h, m, s, ms, us are supported.";

// Matching is case-sensitive, and K, KB and KiB all mean 1024: there are no decimal multiples.
std::optional<uint64_t> size_factor(std::string_view unit) {
  struct U {
    std::string_view a, b, c;
    uint64_t f;
  };
  static constexpr std::array<U, 6> units{{
      {"", "B", "B", 1},
      {"K", "KB", "KiB", ReadableSize::KIB},
      {"M", "MB", "MiB", ReadableSize::MIB},
      {"G", "GB", "GiB", ReadableSize::GIB},
      {"T", "TB", "TiB", ReadableSize::TIB},
      {"P", "PB", "PiB", ReadableSize::PIB},
  }};
  for (const U& u : units)
    if (unit == u.a || unit == u.b || unit == u.c) return u.f;
  return std::nullopt;
}

// Callers must pass digits only, since c - '0' is not checked here.
std::optional<uint64_t> parse_u64_exact(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With v = 1844674407370955161 a last digit of 5
    // passes, giving the largest u64, and 6 is refused because (max - 6) / 10 is one lower.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

uint64_t saturating_f64_to_u64(double v) {
  if (!(v > 0)) return 0;  // negative, zero and NaN
  // 2^64 is exact as a double, while the largest u64 is not and would round up to it. Converting a
  // value from here on would be undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

Result<ReadableSize> ReadableSize::parse(std::string_view input) {
  std::string_view s = trim(input);
  if (s.empty()) return make_error(nusk::toml::quote(input) + " is not a valid size.");
  if (!is_ascii(s)) return make_error("ASCII string is expected, but got " + nusk::toml::quote(input));
  size_t n = 0;
  // Takes any run of characters a number may hold, whatever their order; parse_f64 judges that
  // later. "1.2.3M" splits into "1.2.3" and "M" and fails there.
  while (n < s.size() &&
         (is_digit(s[n]) || s[n] == '+' || s[n] == '-' || s[n] == '.' || s[n] == 'e' || s[n] == 'E'))
    ++n;
  std::string_view number = s.substr(0, n);
  std::string_view unit = trim(s.substr(n));
  std::optional<uint64_t> factor = size_factor(unit);
  // The unit is judged before the number, so text with both wrong is reported as a bad unit.
  if (!factor) return make_error(kSupportedUnits + nusk::toml::quote(input));
  bool digits_only = std::all_of(number.begin(), number.end(), is_digit);
  // Whole byte counts bypass double, which has 53 bits of precision: 9007199254740993 would come
  // back as 9007199254740992. An empty number also satisfies all_of and is then refused by
  // parse_u64_exact.
  if (*factor == 1 && digits_only) {
    std::optional<uint64_t> v = parse_u64_exact(number);
    if (!v) return make_error("invalid size string: " + nusk::toml::quote(input));
    return ReadableSize{*v};
  }
  std::optional<double> f = parse_f64(number);
  if (!f) return make_error("invalid size string: " + nusk::toml::quote(input));
  // "1.5K" gives 1.5 * 1024 = 1536. Fractions of a byte are dropped and negative products become
  // 0.
  return ReadableSize{saturating_f64_to_u64(*f * static_cast<double>(*factor))};
}

Result<ReadableSize> ReadableSize::from_toml(const nusk::toml::Node& node) {
  using nusk::toml::Kind;
  if (node.kind() == Kind::String) {
    auto parsed = parse(node.value().text);
    if (!parsed) return std::unexpected(node.custom(parsed.error().message()));
    return *parsed;
  }
  if (node.kind() == Kind::Integer) {
    if (node.value().integer < 0) return std::unexpected(node.invalid_value("valid size"));
    return ReadableSize{static_cast<uint64_t>(node.value().integer)};
  }
  return std::unexpected(node.invalid_type("valid size"));
}

std::string ReadableSize::to_string() const {
  static constexpr std::array<std::pair<uint64_t, const char*>, 5> units{
      {{PIB, "PiB"}, {TIB, "TiB"}, {GIB, "GiB"}, {MIB, "MiB"}, {KIB, "KiB"}}};
  // Zero is divisible by every unit and would print as "0PiB" without this guard. Units run from
  // large to small, so the first exact divisor wins: 2097152 gives "2MiB".
  if (bytes != 0)
    for (const auto& [f, name] : units)
      if (bytes % f == 0) return std::to_string(bytes / f) + name;
  return std::to_string(bytes) + "B";
}

// Each turn of the loop consumes one number with its unit and adds it in microseconds: "1h30m"
// adds 3600e6 and then 30 * 60e6, for 5400e6. Blank text skips the loop and gives zero.
Result<ReadableDuration> ReadableDuration::parse(std::string_view input) {
  std::string_view s = trim(input);
  if (!is_ascii(s)) return make_error("unexpect ascii string: " + std::string(s));
  constexpr double kDay = 86400e6;
  double total_us = 0;
  // One above a day, so that a leading d passes the strictly falling check below.
  double prev_unit = kDay + 1;
  while (!s.empty()) {
    size_t at = s.find_first_of("dhmsu");
    if (at == std::string_view::npos) return make_error(kDurationUnits);
    double unit_us = 0;
    size_t unit_len = 1;
    std::string_view rest = s.substr(at);
    // The two-letter units must be tried first, or "5ms" would be read as 5 minutes followed by a
    // stray s.
    if (rest.starts_with("ms")) {
      unit_us = 1e3, unit_len = 2;
    } else if (rest.starts_with("us")) {
      unit_us = 1, unit_len = 2;
    } else {
      switch (s[at]) {
        case 'd':
          unit_us = kDay;
          break;
        case 'h':
          unit_us = 3600e6;
          break;
        case 'm':
          unit_us = 60e6;
          break;
        case 's':
          unit_us = 1e6;
          break;
        default:
          return make_error(kDurationUnits);  // a lone u
      }
    }
    // Equality counts as an error too, which refuses a repeated unit such as "1h1h".
    if (unit_us >= prev_unit) return make_error("d, h, m, s, ms, us should occur in given order.");
    prev_unit = unit_us;
    std::optional<double> number = parse_f64(trim(s.substr(0, at)));
    if (!number) return make_error(kDurationUnits);
    total_us += *number * unit_us;
    s.remove_prefix(at + unit_len);
  }
  // Only the sum must not be negative: "1m-30s" is 30 seconds, while "1s-2000ms" fails.
  if (total_us < 0) return make_error("duration should be positive.");
  return from_micros(saturating_f64_to_u64(total_us));
}

Result<ReadableDuration> ReadableDuration::from_toml(const nusk::toml::Node& node) {
  if (node.kind() != nusk::toml::Kind::String) return std::unexpected(node.invalid_type("valid duration"));
  auto parsed = parse(node.value().text);
  if (!parsed) return std::unexpected(node.custom(parsed.error().message()));
  return *parsed;
}

namespace {
// Computes a * mul + add, or the largest value on overflow. Dividing instead of multiplying keeps
// the check itself from wrapping; mul must not be zero.
uint64_t sat_mul_add(uint64_t a, uint64_t mul, uint64_t add) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  if (a > (max - add) / mul) return max;
  return a * mul + add;
}
}  // namespace

uint64_t ReadableDuration::as_millis() const { return sat_mul_add(secs, 1000, nanos / 1000000); }
uint64_t ReadableDuration::as_micros() const { return sat_mul_add(secs, 1000000, nanos / 1000); }
uint64_t ReadableDuration::as_nanos() const { return sat_mul_add(secs, 1000000000, nanos); }

std::chrono::nanoseconds ReadableDuration::to_chrono() const {
  constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  // Clamped while still unsigned, because a count above the signed maximum would turn negative in
  // the cast.
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(std::min(as_nanos(), max)));
}

std::string ReadableDuration::to_string() const {
  uint64_t us_part = nanos / 1000;
  // Without this, all groups below would be skipped and the text left empty. Less than a
  // microsecond also prints as "0s".
  if (secs == 0 && us_part == 0) return "0s";
  std::string out;
  uint64_t s = secs;
  auto group = [&](uint64_t value, const char* unit) {
    if (value != 0) out += std::to_string(value) + unit;
  };
  // Each remainder strips the larger units first: 5400 seconds give 0 days, 5400 / 3600 = 1h and
  // 5400 % 3600 / 60 = 30m.
  group(s / 86400, "d");
  group(s % 86400 / 3600, "h");
  group(s % 3600 / 60, "m");
  group(s % 60, "s");
  group(us_part / 1000, "ms");
  group(us_part % 1000, "us");
  return out;
}

}  // namespace nusk_system::readable
