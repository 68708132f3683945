/*
 * Reads JSON by moving one cursor over the input text and writes it by appending to a caller's
 * string, with no tree in between. The header's inline fast paths handle compact text and fall
 * back to the slow functions here for blanks, closing brackets and errors. The first error is kept
 * in the reader, and callers unwind on false. A container is read by its begin call and then by
 * next calls until `more` is false; those calls share one depth counter and one first-element
 * flag. After the outermost value, finish() checks that only blanks are left.
 */
#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "platform/base/utf8.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"

namespace nusk::json {

namespace {

// 128 nested containers are accepted and the 129th fails. This also bounds the recursion of
// skip_value().
constexpr int kMaxDepth = 128;

// Takes an int so that the -1 which peek() gives at the end of the text can be passed; it is
// simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A decimal without exponent, [-]d+.d+, of at most fifteen digits in all:
// its digits as an integer m below 10^15 and the number of fraction digits
// k are exact doubles, so m / 10^k, one correctly rounded division, is the
// double nearest the text, as the general conversion gives it. Anything
// longer is left to that conversion.
bool short_decimal(std::string_view text, double& out) {
  // The index is the number of fraction digits, at most 15 once the length test below has passed,
  // so it stays inside the table.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool neg = !text.empty() && text.front() == '-';
  if (neg) text.remove_prefix(1);
  // Sixteen bytes are fifteen digits and the point. Sixteen digits without a point get past this
  // test but are turned away after the loop.
  if (text.size() > 16) return false;
  uint64_t m = 0;
  size_t point = text.npos;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && point == text.npos) {
      point = i;
    } else if (is_digit(c)) {
      m = m * 10 + static_cast<uint64_t>(c - '0');
    } else {
      return false;
    }
  }
  if (point == text.npos) return false;
  // For "-12.345" the sign is gone, m is 12345, the point is at 2 and the size is 6, so the
  // divisor is 10^3 and v is 12.345.
  double v = static_cast<double>(m) / kPow10[text.size() - 1 - point];
  // The sign goes on after the division, so "-0.0" gives negative zero, which an integer m could
  // not carry.
  out = neg ? -v : v;
  return true;
}

// The high bit set in each byte of eight (read little-endian, the first
// byte lowest) that ends a plain run of a string: a quote, a backslash, a
// control character or a byte outside ASCII. A byte after the first marked
// one may be marked without cause (a borrow carries into it); the first
// marked byte always ends the run, and none is missed before it.
uint64_t stop_bytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // The XOR turns a wanted byte into zero, and (x - 1) & ~x has its high bit set for a zero byte.
  // Bytes outside ASCII carry that bit already, and subtracting 0x20 sets it for control
  // characters: 0x0A becomes 0xEA, while 'a' (0x61) becomes 0x41 and stays unmarked.
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t bslash = w ^ (kOnes * '\\');
  return (w | (w - kOnes * 0x20) | ((quote - kOnes) & ~quote) | ((bslash - kOnes) & ~bslash)) & kHighs;
}

// Expects a code point up to 0x10FFFF that is no surrogate, as parse_escape() ensures. 0x20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// How a found value is named in "invalid type" and "invalid value" errors.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::kUnsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::kSigned:
      return fmt::format("integer `{}`", n.i);
    case Number::kBigInteger:
      // Such a number fits neither integer member, so its digits are quoted from the text.
      return fmt::format("integer `{}`", n.text);
    case Number::kFloat:
      break;
  }
  std::string s = "floating point `";
  debug_fmt::append_f64(s, n.f);
  s.push_back('`');
  return s;
}

}  // namespace

std::string tuple_expectation(size_t n) { return fmt::format("a tuple of size {}", n); }

namespace detail {
std::string struct_expectation(std::string_view name) { return fmt::format("struct {}", name); }
std::string struct_length_expectation(std::string_view name, size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}
// The leading comma lets one stored text serve any position; the record writer cuts it off for the
// first field.
std::string key_text(std::string_view key) { return fmt::format(",\"{}\":", key); }
}  // namespace detail

// ---------------------------------------------------------------------------
// Reader: errors

bool Reader::fail_at(size_t consumed, std::string_view msg) {
  // Only the first error is kept, so a caller that fails again while unwinding cannot hide the
  // cause.
  if (!error_.empty()) return false;
  size_t line = 1, col = 0;
  for (const char* q = begin_; q != begin_ + consumed; ++q) {
    if (*q == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  // The position is always appended, so the text is never empty, which failed() relies on.
  error_ = fmt::format("{} at line {} column {}", msg, line, col);
  return false;
}

bool Reader::fail(std::string_view msg) { return fail_at(offset(), msg); }

bool Reader::fail_peek(std::string_view msg) {
  size_t size = static_cast<size_t>(end_ - begin_);
  // Counts the next byte as consumed so that the position names it. At the end of the text there
  // is none, and the last byte is named instead.
  return fail_at(std::min(offset() + 1, size), msg);
}

// A scalar is fully parsed first, so a malformed one reports its own syntax error rather than a
// wrong type, and the position is its last byte. A container stays unread, so the position is that
// of the byte before its bracket.
bool Reader::invalid_type(std::string_view expected) {
  if (failed()) return false;
  std::string what;
  std::string scratch;
  switch (peek()) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      what = "null";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      what = "boolean `false`";
      break;
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_string(s, scratch)) return false;
      what = "string ";
      debug_fmt::append_quoted(what, s);
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    case -1:
      return fail_peek("EOF while parsing a value");
    default: {
      int c = peek();
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        return invalid_type_of(n, expected);
      }
      return fail_peek("expected value");
    }
  }
  return fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

bool Reader::invalid_type_of(const Number& n, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

// For a number of the right kind but out of range: read_int() gives 300 for a u8 this error, and
// 1.5 the invalid type error.
bool Reader::invalid_value(const Number& n, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe(n), expected));
}

bool Reader::invalid_length(size_t n, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", n, expected));
}

bool Reader::missing_field(std::string_view key) { return fail(fmt::format("missing field `{}`", key)); }

bool Reader::duplicate_field(std::string_view key) { return fail(fmt::format("duplicate field `{}`", key)); }

// ---------------------------------------------------------------------------
// Reader: scalars

bool Reader::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter. What follows the word is not checked here: in
  // "nullx" the x is left for the next container step or finish() to refuse.
  for (char want : rest) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_++ != want) return fail("expected ident");
  }
  return true;
}

bool Reader::try_null() {
  if (peek() != 'n') return false;
  ++p_;
  // The result is dropped on purpose of the contract: true means that a null began, even a broken
  // one such as "nul". The caller must look at failed() afterwards, as the optional codec does.
  parse_ident("ull");
  return true;
}

bool Reader::read_bool(bool& out) {
  switch (peek()) {
    case 't':
      ++p_;
      // Set before the rest of the word is checked, so `out` may have changed even when false is
      // returned.
      out = true;
      return parse_ident("rue");
    case 'f':
      ++p_;
      out = false;
      return parse_ident("alse");
    default:
      return invalid_type("a boolean");
  }
}

// The cursor must be on a minus sign or a digit, which callers establish with peek(); the first
// byte is read without a test of the end. `out.text` views the input and lives no longer than it.
bool Reader::parse_number(Number& out) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) return fail("EOF while parsing a value");
  if (!is_digit(*p_)) return fail_peek("invalid number");
  uint64_t v = 0;
  bool overflow = false;
  // In "012" only the 0 is taken. The 1 stays in the text and fails at the next step, for instance
  // as "expected `,` or `]`" in an array.
  const bool leading_zero = *p_ == '0';
  p_ = detail::plain_digits<19>(p_, end_, v);
  // Nineteen digits always fit; only longer runs need the overflow test. No
  // further digit follows a leading zero.
  while (!leading_zero && p_ != end_ && is_digit(*p_)) {
    unsigned d = detail::digit_value(*p_);
    // 18446744073709551615 still fits; one more overflows in the addition. From then on v is
    // meaningless, but the digits are still consumed so that the number's text is complete.
    if (!overflow && (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)))
      overflow = true;
    ++p_;
  }
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_peek("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_peek("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  out.text = std::string_view(start, static_cast<size_t>(p_ - start));
  if (is_float) {
    out.kind = Number::kFloat;
    if (short_decimal(out.text, out.f)) return true;
    auto r = std::from_chars(start, p_, out.f);
    if (r.ec == std::errc::result_out_of_range) {
      // Rare: decide between overflow (an error) and underflow (reads as the
      // nearest tiny value or zero).
      double d = std::strtod(std::string(out.text).c_str(), nullptr);
      // 1e999 comes back infinite and fails; 1e-999 comes back as zero and is accepted.
      if (std::isinf(d)) return fail("number out of range");
      out.f = d;
    }
    return true;
  }
  if (overflow) {
    out.kind = Number::kBigInteger;
  } else if (!neg) {
    out.kind = Number::kUnsigned;
    out.u = v;
  } else if (v <= uint64_t{1} << 63) {
    // The bound is 2^63, one more than the largest positive int64_t, so the smallest one is
    // included. Subtracting in unsigned arithmetic and then converting yields it without negating
    // a signed value that has no positive counterpart.
    out.kind = Number::kSigned;
    out.i = static_cast<int64_t>(0 - v);
    if (v == 0) {  // "-0" is an integer zero
      out.kind = Number::kUnsigned;
      out.u = 0;
    }
  } else {
    out.kind = Number::kBigInteger;
  }
  return true;
}

bool Reader::plain_unsigned(uint64_t& out, uint64_t max) {
  skip_ws();
  uint64_t v;
  const char* q = detail::plain_digits<19>(p_, end_, v);
  // The test for no digits must come first, since v is unset then. "1.5", "1e3" and "007" fail
  // number_ends_at(), and 300 fails a `max` of 255; all stay unread apart from blanks before them.
  if (q == p_ || !number_ends_at(q) || v > max) return false;
  p_ = q;
  out = v;
  return true;
}

bool Reader::read_number(Number& out, std::string_view expected) {
  int c = peek();
  if (c == '-' || is_digit(c)) return parse_number(out);
  return invalid_type(expected);
}

bool Reader::read_f64(double& out, std::string_view expected) {
  // The commonest decimal of stored documents, a share of 1.0 say: one
  // digit, the point and one digit right before the separator that ends it,
  // converted as short_decimal converts it.
  if (end_ - p_ >= 4 && p_[1] == '.') {
    // A byte below '0' wraps round to a large unsigned value, so a single comparison with 9
    // rejects bytes on both sides of the digits. A leading blank fails it too and goes to the
    // general path.
    const unsigned a = static_cast<unsigned char>(p_[0]) - unsigned{'0'};
    const unsigned b = static_cast<unsigned char>(p_[2]) - unsigned{'0'};
    const char sep = p_[3];
    if (a <= 9 && b <= 9 && (sep == ',' || sep == ']' || sep == '}')) {
      // The separator is left for next_element() or next_key(). For "0.5," a is 0 and b is 5, so
      // the result is 5 / 10.
      p_ += 3;
      out = static_cast<double>(a * 10 + b) / 1e1;
      return true;
    }
  }
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::kFloat:
      out = n.f;
      break;
    case Number::kUnsigned:
      // An integer is accepted where a double is wanted; above 2^53 it may be rounded.
      out = static_cast<double>(n.u);
      break;
    case Number::kSigned:
      out = static_cast<double>(n.i);
      break;
    case Number::kBigInteger:
      std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
      break;
  }
  return true;
}

bool Reader::parse_hex4(uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (p_ == end_) return fail("EOF while parsing a string");
    // The byte is consumed before it is judged, so an error names the offending byte.
    char c = *p_++;
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return fail("invalid escape");
    }
    out = out * 16 + d;
  }
  return true;
}

bool Reader::parse_escape(std::string& scratch) {
  if (p_ == end_) return fail("EOF while parsing a string");
  char c = *p_++;
  switch (c) {
    case '"':
      scratch.push_back('"');
      return true;
    case '\\':
      scratch.push_back('\\');
      return true;
    case '/':
      scratch.push_back('/');
      return true;
    case 'b':
      scratch.push_back('\b');
      return true;
    case 'f':
      scratch.push_back('\f');
      return true;
    case 'n':
      scratch.push_back('\n');
      return true;
    case 'r':
      scratch.push_back('\r');
      return true;
    case 't':
      scratch.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  uint32_t cp;
  if (!parse_hex4(cp)) return false;
  // A trailing surrogate is valid only as the second half of a pair, which is read below, so one
  // met first is refused.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone leading surrogate in hex escape");
    p_ += 2;
    uint32_t lo;
    if (!parse_hex4(lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  append_utf8(scratch, cp);
  return true;
}

// At the first byte after the opening quote.
bool Reader::parse_string(std::string_view& out, std::string& scratch) {
  // `run` marks the first byte not yet copied. Without an escape nothing is copied and `out` views
  // the input; from the first escape on, `scratch` holds everything decoded before `run`.
  const char* run = p_;
  bool escaped = false;
  while (true) {
    // Eight bytes at a time, straight to the first stop among them; byte by
    // byte only in the last few bytes of the text.
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      if constexpr (std::endian::native != std::endian::little) w = __builtin_bswap64(w);
      if (uint64_t stops = stop_bytes(w)) {
        // A mark is the top bit of its byte, so dividing its position by eight gives the byte: bit
        // 31 means three plain bytes come first.
        p_ += std::countr_zero(stops) / 8;
        break;
      }
      p_ += 8;
    }
    // Ends at once when the word loop has found a stop. The stop is tested again below to tell
    // which kind it is.
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    if (p_ == end_) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (escaped) {
        scratch.append(run, p_);
        out = scratch;
      } else {
        out = std::string_view(run, static_cast<size_t>(p_ - run));
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        // Cleared only at the first escape, so a string without escapes leaves `scratch`
        // untouched.
        scratch.clear();
        escaped = true;
      }
      scratch.append(run, p_);
      ++p_;
      if (!parse_escape(scratch)) return false;
      run = p_;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    size_t n = utf8_sequence_length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
    if (n == 0) {
      ++p_;
      return fail("invalid unicode code point");
    }
    // A valid multibyte sequence stays part of the current run and is copied or viewed along with
    // it.
    p_ += n;
  }
}

bool Reader::read_string(std::string& out) {
  if (peek() != '"') return invalid_type("a string");
  ++p_;
  std::string_view v;
  if (!parse_string(v, out)) return false;
  // With escapes the text was decoded into `out` itself and the view points there; otherwise it
  // points into the input and has to be copied.
  if (v.data() != out.data()) out.assign(v);
  return true;
}

bool Reader::read_string_view(std::string_view& out, std::string& scratch) {
  if (peek() != '"') return invalid_type("a string");
  ++p_;
  return parse_string(out, scratch);
}

// Skipped values are checked as strictly as read ones for syntax, but keys are not compared, so a
// repeated key inside a skipped object passes.
bool Reader::skip_value() {
  int c = peek();
  switch (c) {
    case '"': {
      ++p_;
      std::string_view v;
      // This is also the buffer of decoded keys, so a key view from next_key() must not be used
      // after a skip.
      return parse_string(v, key_scratch_);
    }
    case 'n':
      ++p_;
      return parse_ident("ull");
    case 't':
      ++p_;
      return parse_ident("rue");
    case 'f':
      ++p_;
      return parse_ident("alse");
    case '[': {
      if (!begin_array("any value")) return false;
      bool more;
      while (next_element(more) && more) {
        if (!skip_value()) return false;
      }
      // The loop ends on the closing bracket and on an error alike; failed() tells them apart.
      return !failed();
    }
    case '{': {
      if (!begin_object("any value")) return false;
      bool more;
      std::string_view key;
      while (next_key(key, more) && more) {
        if (!colon() || !skip_value()) return false;
      }
      return !failed();
    }
    case -1:
      return fail_peek("EOF while parsing a value");
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        return parse_number(n);
      }
      return fail_peek("expected value");
  }
}

// ---------------------------------------------------------------------------
// Reader: containers

bool Reader::enter() {
  // Each enter() is matched by a leave() where the closing bracket is consumed. One flag serves
  // all levels, because the first step inside a container clears it before a nested one can begin.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  first_ = true;
  return true;
}

bool Reader::begin_array(std::string_view expected) {
  if (peek() != '[') return invalid_type(expected);
  ++p_;
  return enter();
}

// For "[1 , 2]" the inline path stops at the blank after 1; here the comma is consumed, the blanks
// are skipped and `more` is set with the cursor on the 2.
bool Reader::next_element_slow(bool& more) {
  int c = peek();
  more = false;
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++p_;
    c = peek();
    if (c == ']') return fail_peek("trailing comma");
    if (c < 0) return fail_peek("EOF while parsing a value");
    more = true;
    return true;
  } else if (c != ']') {
    return fail_peek(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
  }
  if (c == ']') {
    ++p_;
    leave();
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing a list");
  // The byte is not judged here: in "[,1]" the comma counts as the start of an element, and the
  // value's reader refuses it.
  more = true;
  return true;
}

namespace {

// The octets of a byte string, collected in a small buffer and appended to
// the string in runs.
class OctetBuffer {
 public:
  explicit OctetBuffer(std::string& out) : out_(out) {}
  void push(unsigned v) {
    buf_[n_++] = static_cast<char>(v);
    // Emptying a full buffer at once means push() always finds room. There is no flush on
    // destruction, so the user must call flush() at the end.
    if (n_ == sizeof buf_) flush();
  }
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  std::string& out_;
  char buf_[256];
  size_t n_ = 0;
};

// The elements at `q` in the compact form the writer emits, "d,d,...,d"
// with one to three digits each and nothing between, up to the first that
// is not: each pushed, and the separator after the last one read returned
// (`q` itself when none is). On a local cursor, since a store into the
// buffer would make the compiler read the reader's own cursor again. While
// four bytes are left they hold the longest element and its separator, read
// without a test of the end; the last few go to the general reader.
const char* compact_octets(const char* q, const char* end, OctetBuffer& buf) {
  const char* done = q;
  while (end - q >= 4) {
    uint64_t v;
    // At most three digits are taken, so `sep` is at most q + 3 and may be read. A fourth digit is
    // no separator and ends the run.
    const char* sep = detail::plain_digits<3>(q, q + 4, v);
    if (sep == q || v > 255 || (*sep != ',' && *sep != ']')) return done;
    buf.push(static_cast<unsigned>(v));
    // Moves only past accepted elements. For "7,300,1]" the 7 is pushed and the comma after it
    // returned; next_element() then takes that comma, and read_int() reports the 300.
    done = sep;
    if (*sep == ']') return done;
    q = sep + 1;
  }
  return done;
}

}  // namespace

bool Reader::read_octets(std::string& out) {
  OctetBuffer buf(out);
  bool more;
  while (next_element(more) && more) {
    const char* after = compact_octets(p_, end_, buf);
    if (after != p_) {
      p_ = after;
      // The bracket right after the last element ends the string at once.
      if (*p_ != ']') continue;
      // Does what next_element() does at a closing bracket, including leave(), since that call is
      // skipped here.
      ++p_;
      leave();
      break;
    }
    // Anything else takes the integer reader, which also words the errors.
    uint8_t b = 0;
    if (!read_int(b, "u8")) return false;
    buf.push(b);
  }
  buf.flush();
  return !failed();
}

bool Reader::end_fixed_array() {
  // An array of no expected elements gets here without a next_element() call. Were the flag left
  // set, the enclosing container would take its next step for its first.
  first_ = false;
  int c = peek();
  if (c == ']') {
    ++p_;
    leave();
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing a list");
  if (c == ',') {
    // The comma is consumed to tell "[1,2,]", a trailing comma, from "[1,2,3]" read as a pair,
    // where the error names the 3.
    ++p_;
    if (peek() == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

bool Reader::begin_object(std::string_view expected) {
  if (peek() != '{') return invalid_type(expected);
  ++p_;
  return enter();
}

bool Reader::next_key_slow(std::string_view& key, bool& more) {
  int c = peek();
  more = false;
  if (first_) {
    first_ = false;
    if (c == '}') {
      ++p_;
      leave();
      return true;
    }
  } else if (c == ',') {
    ++p_;
    c = peek();
    if (c == '}') return fail_peek("trailing comma");
  } else if (c == '}') {
    ++p_;
    leave();
    return true;
  } else {
    return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  if (c != '"') return fail_peek("key must be a string");
  ++p_;
  // The key views the input or, if it has escapes, key_scratch_, which the next key may overwrite.
  if (!parse_string(key, key_scratch_)) return false;
  more = true;
  return true;
}

bool Reader::colon_slow() {
  int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool Reader::finish() {
  if (failed()) return false;
  if (peek() >= 0) return fail_peek("trailing characters");
  return true;
}

// ---------------------------------------------------------------------------
// Writer

void Writer::u64(uint64_t v) {
  sep();
  // The longest values, 18446744073709551615 and -9223372036854775808, take twenty characters, so
  // the conversions here and in i64() cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  if (!std::isfinite(v)) {
    // null() writes its own separator, so this must come before sep(), or an element would get two
    // commas.
    null();
    return;
  }
  sep();
  debug_fmt::append_f64(out_, v);
}

// Plain runs are copied whole between escapes. Bytes from 0x80 up pass unchanged, so the output is
// valid UTF-8 only if `s` is.
void Writer::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  sep();
  out_.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++j;
    }
    out_.append(s.data() + i, j - i);
    if (j == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[j]);
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      default:
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 15]);
    }
    i = j + 1;
  }
  out_.push_back('"');
}

// ---------------------------------------------------------------------------
// Bytes

bool Bytes::read(Reader& r, std::string& v) {
  // read_octets() appends, so old content has to go first.
  v.clear();
  if (!r.begin_array("a sequence")) return false;
  return r.read_octets(v);
}

void Bytes::write(Writer& w, std::string_view v) {
  // Decimal texts of the 256 octets, built once.
  struct Table {
    char text[256][4];
    uint8_t len[256];
    Table() {
      for (int i = 0; i < 256; ++i) {
        auto r = std::to_chars(text[i], text[i] + 4, i);
        len[i] = static_cast<uint8_t>(r.ptr - text[i]);
      }
    }
  };
  static const Table table;
  w.begin_array();
  std::string& out = w.out();
  // Measured after begin_array(), which may itself append a comma as well as the bracket.
  size_t at = out.size();
  // Four bytes per octet cover three digits and a comma.
  out.resize(at + v.size() * 4);
  char* q = out.data() + at;
  bool first = true;
  for (unsigned char b : v) {
    if (!first) *q++ = ',';
    first = false;
    // Copies four bytes whatever the length, and the next element overwrites the excess. Even the
    // last copy stays inside the room made above. For 7 and 255, eight bytes are reserved, "7,255"
    // is written and the string is cut back to those five.
    std::memcpy(q, table.text[b], 4);
    q += table.len[b];
  }
  out.resize(static_cast<size_t>(q - out.data()));
  w.end_array();
}

}  // namespace nusk::json
