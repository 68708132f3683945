#pragma once
// Strict streaming JSON reader and compact writer.
//
// Values are read straight into typed C++ objects and written straight from
// them; there is no document tree. A record declares its fields once, by a
// specialisation of nusk::json::Record<T>, and the generic codec reads and
// writes it:
//
//   template <> struct nusk::json::Record<TaskParams> {
//     static constexpr std::string_view name = "TaskParams";
//     static constexpr auto fields() {
//       return std::tuple{json::field("table_id", &TaskParams::table_id),
//                         json::field<json::Bytes>("key", &TaskParams::key), ...};
//     }
//   };
//
//   std::string text = json::to_json(params);            // {"table_id":1,...}
//   Result<TaskParams> p = json::from_json<TaskParams>(text);
//
// Reading a record accepts an object whose keys come in any order (unknown keys
// skipped with their values, a repeated key refused, every key required except
// those whose type may be absent, i.e. std::optional) or an array of all field
// values in declared order. Writing emits an object with the keys in declared
// order, no blanks.
//
// Value types: bool; every integer type, each read only from a JSON integer in
// its range (signed, unsigned and floating numbers are kept apart); double;
// std::string; std::optional<T> (null when absent); sequences (std::vector and
// the like); string-keyed maps; std::pair, std::tuple and std::array as
// fixed-length arrays. Byte strings are arrays of numbers 0 to 255: a
// std::vector<uint8_t> is one by default, a std::string holding bytes needs
// the json::Bytes codec on its field.
//
// A type with a form of its own specialises nusk::json::Codec<T> with
//   static bool read(Reader&, T&);   // false after recording an error in the reader
//   static void write(Writer&, const T&);
// and optionally `static constexpr bool may_be_missing = true;` (a record field
// of this type then is not required; a missing one is set to T{}). A field can
// also name its own codec, json::field<MyCodec>("k", &R::m); whether it is
// required still follows the member's type.
//
// Every error ends with " at line L column C": the line (from 1) and the byte
// column of the last byte the reader consumed (0 at the start of a line); a
// syntax error points at the offending byte itself.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/base/error.hpp"

namespace nusk::json {

class Reader;
class Writer;

namespace detail {
// The `n` bytes at `a` and at `b` are the same. Inlined where `n` is a field
// name's length, known then: names of 4 to 16 bytes are compared in two
// overlapping words each, without a call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, size_t n) {
  auto two_words = [&]<class W>(W) {
    W a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof(W));
    std::memcpy(&b0, b, sizeof(W));
    std::memcpy(&a1, a + n - sizeof(W), sizeof(W));
    std::memcpy(&b1, b + n - sizeof(W), sizeof(W));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  };
  if (n >= 8 && n <= 16) return two_words(uint64_t{});
  if (n >= 4 && n < 8) return two_words(uint32_t{});
  return std::memcmp(a, b, n) == 0;
}

// The value of a decimal digit; above 9 for any other byte.
[[gnu::always_inline]] inline unsigned digit_value(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
}

// The digits of a plain unsigned integer at `q`, as every reader of numbers
// takes them: a lone 0, or one to `Max` digits (at most 19, which always
// fit) without a leading zero. Sets `v` to their value and returns the byte
// after them, `q` itself when no digit is there; reads nothing at or past
// `end`. What may follow (more digits, a fraction, a separator) is the
// caller's to judge.
template <int Max>
[[gnu::always_inline]] inline const char* plain_digits(const char* q, const char* end, uint64_t& v) {
  static_assert(Max >= 1 && Max <= 19);
  if (q == end) return q;
  unsigned d = digit_value(*q);
  if (d > 9) return q;
  if constexpr (Max >= 8) {
    // With eight bytes at hand, a run of one to seven digits is read in one
    // step: the first byte that is no digit is found among them, and the
    // digits before it are summed in the word.
    if (d != 0 && end - q >= 8) {
      uint64_t w;
      std::memcpy(&w, q, 8);
      if constexpr (std::endian::native != std::endian::little) w = __builtin_bswap64(w);
      constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL, kThrees = 0x3030303030303030ULL;
      // A byte is a digit when its high half is 3, and still is once 6 is
      // added to it. Only a byte that is no digit carries into the next, so
      // the first marked byte is the first that is no digit.
      const uint64_t no_digit = ((w & kHigh) ^ kThrees) | (((w + 0x0606060606060606ULL) & kHigh) ^ kThrees);
      if (no_digit != 0) {
        const int len = std::countr_zero(no_digit) / 8;
        // The digits moved to the top, zeros before them; then pairs, fours
        // and the eight summed. The bytes from the first that is no digit on
        // (and what they borrow) are shifted out.
        uint64_t t = (w - kThrees) << (8 * (8 - len));
        t = (t * 10 + (t >> 8)) & 0x00FF00FF00FF00FFULL;
        t = (t * 100 + (t >> 16)) & 0x0000FFFF0000FFFFULL;
        v = (t * 10000 + (t >> 32)) & 0xFFFFFFFFULL;
        return q + len;
      }
    }
  }
  v = d;
  ++q;
  if (d == 0) return q;
  if (end - q >= Max - 1) {
    // Room for every digit: no test of the end.
    for (int i = 1; i < Max && (d = digit_value(*q)) <= 9; ++i, ++q) v = v * 10 + d;
    return q;
  }
  while (q != end && (d = digit_value(*q)) <= 9) {
    v = v * 10 + d;
    ++q;
  }
  return q;
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Reader

// A JSON number as found in the text.
struct Number {
  enum Kind { kUnsigned, kSigned, kFloat, kBigInteger } kind = kUnsigned;
  uint64_t u = 0;  // kUnsigned
  int64_t i = 0;   // kSigned (always negative)
  double f = 0;    // kFloat
  std::string_view text;
};

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // -- position and blanks
  // Skips blanks (space, tab, line feed, carriage return); returns the next
  // byte without consuming it, or -1 at the end of the text.
  int peek() {
    skip_ws();
    return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
  }
  void skip_ws() {
    // Most values follow their separator directly: every blank is below '!'.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') [[likely]]
      return;
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  bool at_end() { return peek() < 0; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  // -- errors; each records the first error and returns false
  bool failed() const { return !error_.empty(); }
  const std::string& error_text() const { return error_; }
  Error error() const { return Error(error_); }
  // Error at the last consumed byte.
  bool fail(std::string_view msg);
  // Error at the next byte (syntax errors).
  bool fail_peek(std::string_view msg);
  // "invalid type: <what the next value is>, expected <expected>"; reads the
  // offending scalar to describe it (containers are described unread).
  bool invalid_type(std::string_view expected);
  bool invalid_type_of(const Number& n, std::string_view expected);
  bool invalid_value(const Number& n, std::string_view expected);
  bool invalid_length(size_t n, std::string_view expected);
  bool missing_field(std::string_view key);
  bool duplicate_field(std::string_view key);

  // -- scalars
  // Consumes a null and returns true if one comes next.
  bool try_null();
  bool read_bool(bool& out);
  // Any JSON number (the next value must be one; otherwise invalid type).
  bool read_number(Number& out, std::string_view expected);
  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)bool read_int(T& out, std::string_view expected);
  bool read_f64(double& out, std::string_view expected = "f64");
  bool read_string(std::string& out);
  // A string whose bytes may stay in the input (no escapes) or be decoded
  // into `scratch`; the view is valid until scratch or the input changes.
  bool read_string_view(std::string_view& out, std::string& scratch);
  // Reads and discards one value of any kind.
  bool skip_value();

  // -- arrays: begin_array, then next_element until it reports no more.
  // Not an array: invalid type with `expected`.
  bool begin_array(std::string_view expected);
  // Moves to the next element; `more` false after the closing bracket.
  bool next_element(bool& more) {
    // Common cases first: the next element right after the bracket, or
    // right after a comma that follows the previous element.
    const ptrdiff_t at = first_ ? 0 : 1;
    if (end_ - p_ > at && (at == 0 || *p_ == ',') && static_cast<unsigned char>(p_[at]) > ' ' &&
        p_[at] != ']') {
      p_ += at;
      first_ = false;
      more = true;
      return true;
    }
    return next_element_slow(more);
  }
  // After begin_array: the elements as octets (integers 0 to 255) up to the
  // closing bracket, appended to `out`.
  bool read_octets(std::string& out);
  // After the last expected element of a fixed-length array: the closing
  // bracket, or "trailing characters" when more elements follow.
  bool end_fixed_array();

  // -- objects: begin_object, then next_key until it reports no more; after
  // each key call colon() and read the value.
  bool begin_object(std::string_view expected);
  bool next_key(std::string_view& key, bool& more) {
    if (!first_ && end_ - p_ > 1 && p_[0] == ',' && p_[1] == '"') {
      p_ += 2;
      more = true;
      return parse_string(key, key_scratch_);
    }
    return next_key_slow(key, more);
  }
  // The key `"name":` as the writer puts it, right after the brace or after
  // the comma that follows the previous value, with nothing between: then
  // consumed, as next_key and colon would have read it. Otherwise nothing is
  // consumed, and next_key reads whatever comes (blanks, escapes, another
  // key). `name` needs no escapes, as a record's field names.
  [[gnu::always_inline]] bool take_key(std::string_view name) {
    const size_t comma = first_ ? 0 : 1;
    const size_t n = comma + name.size() + 3;
    if (static_cast<size_t>(end_ - p_) < n || (comma == 1 && p_[0] != ',') || p_[comma] != '"' ||
        !detail::same_bytes(p_ + comma + 1, name.data(), name.size()) || p_[n - 2] != '"' || p_[n - 1] != ':')
      return false;
    p_ += n;
    first_ = false;
    return true;
  }
  bool colon() {
    if (p_ != end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return colon_slow();
  }

  // After the document's value: only blanks may follow.
  bool finish();

 private:
  bool next_element_slow(bool& more);
  bool colon_slow();
  bool next_key_slow(std::string_view& key, bool& more);
  bool parse_number(Number& out);
  // The common integer, read without the general number reader: after the
  // blanks, a plain unsigned integer of at most 19 digits, at most `max`.
  // Consumed only then; anything else is left for the general reader, which
  // also words the errors.
  bool plain_unsigned(uint64_t& out, uint64_t max);
  // Whether a number's digits may end before `q`: the end of the text, or a
  // byte that continues no number (no digit, point or exponent).
  bool number_ends_at(const char* q) const {
    return q == end_ || (detail::digit_value(*q) > 9 && *q != '.' && *q != 'e' && *q != 'E');
  }
  bool parse_ident(std::string_view rest);
  bool parse_string(std::string_view& out, std::string& scratch);
  bool parse_escape(std::string& scratch);
  bool parse_hex4(uint32_t& out);
  bool enter();
  void leave() { --depth_; }
  bool fail_at(size_t consumed, std::string_view msg);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  // Set by begin_array/begin_object: the next next_element/next_key call is
  // the container's first (no comma before it).
  bool first_ = false;
  std::string error_;
  std::string key_scratch_;
};

// ---------------------------------------------------------------------------
// Writer

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null() {
    sep();
    out_.append("null");
  }
  void boolean(bool v) {
    sep();
    out_.append(v ? "true" : "false");
  }
  void u64(uint64_t v);
  void i64(int64_t v);
  // Shortest form that reads back to the same double, whole values with
  // ".0"; a value that is not finite is written as null.
  void f64(double v);
  void string(std::string_view s);
  void begin_array() {
    sep();
    out_.push_back('[');
    comma_ = false;
  }
  void end_array() {
    out_.push_back(']');
    comma_ = true;
  }
  void begin_object() {
    sep();
    out_.push_back('{');
    comma_ = false;
  }
  void key(std::string_view k) {
    string(k);
    out_.push_back(':');
    comma_ = false;
  }
  // A key already written as JSON text with its colon, `"k":`, and with a
  // leading comma when it is not the object's first (a record's field names).
  void key_text(std::string_view text) {
    out_.append(text);
    comma_ = false;
  }
  void end_object() {
    out_.push_back('}');
    comma_ = true;
  }
  // Text that is already JSON, written as the next value.
  void raw(std::string_view json) {
    sep();
    out_.append(json);
  }
  std::string& out() { return out_; }

 private:
  void sep() {
    if (comma_) out_.push_back(',');
    comma_ = true;
  }
  std::string& out_;
  bool comma_ = false;
};

// ---------------------------------------------------------------------------
// Codecs

template <class T, class = void>
struct Codec;

// The name of an integer type in errors ("u64", "i32", ...).
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

template <class T>
requires std::is_integral_v<T> &&
    (!std::is_same_v<T, bool>)bool Reader::read_int(T& out, std::string_view expected) {
  // The commonest integer of stored documents, inline: one digit right
  // before the separator that ends it, in range for every integer type.
  if (end_ - p_ >= 2) {
    const unsigned d = detail::digit_value(p_[0]);
    const char sep = p_[1];
    if (d <= 9 && (sep == ',' || sep == ']' || sep == '}')) {
      ++p_;
      out = static_cast<T>(d);
      return true;
    }
  }
  uint64_t u;
  if (plain_unsigned(u, static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
    out = static_cast<T>(u);
    return true;
  }
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::kUnsigned:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return invalid_value(n, expected);
      out = static_cast<T>(n.u);
      return true;
    case Number::kSigned:
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value(n, expected);
      } else {
        if (n.i < static_cast<int64_t>(std::numeric_limits<T>::min())) return invalid_value(n, expected);
        out = static_cast<T>(n.i);
        return true;
      }
    case Number::kBigInteger:
      return invalid_value(n, expected);
    case Number::kFloat:
      break;
  }
  return invalid_type_of(n, expected);
}

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool read(Reader& r, T& v) { return r.read_int(v, int_name<T>()); }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& v) { return r.read_f64(v, "f64"); }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// Enumerations: their integer value.
template <class T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static bool read(Reader& r, T& v) {
    U u{};
    if (!Codec<U>::read(r, u)) return false;
    v = static_cast<T>(u);
    return true;
  }
  static void write(Writer& w, T v) { Codec<U>::write(w, static_cast<U>(v)); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool may_be_missing = true;
  static bool read(Reader& r, std::optional<T>& v) {
    if (r.try_null()) {
      v.reset();
      return !r.failed();
    }
    if (r.failed()) return false;
    v.emplace();
    return Codec<T>::read(r, *v);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

namespace detail {
template <class T>
concept MapLike = requires(T& m, std::string k) {
  typename T::key_type;
  typename T::mapped_type;
  m.emplace(std::move(k), typename T::mapped_type{});
  m.clear();
};
template <class T>
concept SeqLike = !MapLike<T> && !std::is_same_v<T, std::string> && requires(T & s) {
  typename T::value_type;
  s.begin();
  s.end();
  s.clear();
  s.emplace_back();
};
template <class T>
concept HasMayBeMissing = requires {
  Codec<T>::may_be_missing;
};
template <class T>
constexpr bool may_be_missing() {
  if constexpr (HasMayBeMissing<T>) {
    return Codec<T>::may_be_missing;
  } else {
    return false;
  }
}
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
}  // namespace detail

// Sequences: a JSON array, element by element.
template <class T>
struct Codec<T, std::enable_if_t<detail::SeqLike<T>>> {
  using E = typename T::value_type;
  static bool read(Reader& r, T& v) {
    v.clear();
    if (!r.begin_array("a sequence")) return false;
    bool more;
    while (r.next_element(more) && more) {
      // A few elements' room at once: growing one by one reallocates (and
      // moves) the first elements of every short array twice.
      if constexpr (requires { v.reserve(size_t{}); }) {
        if (v.capacity() == 0) v.reserve(4);
      }
      if (!Codec<E>::read(r, v.emplace_back())) return false;
    }
    return !r.failed();
  }
  static void write(Writer& w, const T& v) {
    w.begin_array();
    for (const auto& e : v) Codec<E>::write(w, e);
    w.end_array();
  }
};

// String-keyed maps: a JSON object; a key given twice keeps its last value.
template <class T>
struct Codec<T, std::enable_if_t<detail::MapLike<T>>> {
  using K = typename T::key_type;
  using V = typename T::mapped_type;
  static_assert(std::is_same_v<K, std::string>, "JSON maps are keyed by text");
  static bool read(Reader& r, T& v) {
    v.clear();
    if (!r.begin_object("a map")) return false;
    bool more;
    std::string_view key;
    while (r.next_key(key, more) && more) {
      std::string k(key);
      V val{};
      if (!r.colon() || !Codec<V>::read(r, val)) return false;
      v.insert_or_assign(std::move(k), std::move(val));
    }
    return !r.failed();
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    for (const auto& [k, val] : v) {
      w.key(k);
      Codec<V>::write(w, val);
    }
    w.end_object();
  }
};

// Fixed-length arrays: std::pair, std::tuple, std::array.
std::string tuple_expectation(size_t n);

template <class T>
struct TupleCodec {
  static constexpr size_t N = std::tuple_size_v<T>;
  static const std::string& expectation() {
    static const std::string s = tuple_expectation(N);
    return s;
  }
  static bool read(Reader& r, T& v) {
    if (!r.begin_array(expectation())) return false;
    return read_elems(r, v, std::make_index_sequence<N>{}) && r.end_fixed_array();
  }
  static void write(Writer& w, const T& v) {
    w.begin_array();
    std::apply([&](const auto&... e) { (Codec<std::remove_cvref_t<decltype(e)>>::write(w, e), ...); }, v);
    w.end_array();
  }

 private:
  template <size_t... I>
  static bool read_elems(Reader& r, T& v, std::index_sequence<I...>) {
    size_t n = 0;
    auto one = [&](auto& e) {
      bool more;
      if (!r.next_element(more)) return false;
      if (!more) return r.invalid_length(n, expectation());
      ++n;
      return Codec<std::remove_cvref_t<decltype(e)>>::read(r, e);
    };
    return (one(std::get<I>(v)) && ...);
  }
};
template <class A, class B>
struct Codec<std::pair<A, B>> : TupleCodec<std::pair<A, B>> {};
template <class... A>
struct Codec<std::tuple<A...>> : TupleCodec<std::tuple<A...>> {};
template <class E, size_t N>
struct Codec<std::array<E, N>> : TupleCodec<std::array<E, N>> {};

// A byte string kept in a std::string: an array of numbers 0 to 255.
struct Bytes {
  static bool read(Reader& r, std::string& v);
  static void write(Writer& w, std::string_view v);
};

// ---------------------------------------------------------------------------
// Records

// Specialise with `static constexpr std::string_view name` and
// `static constexpr auto fields()` returning a std::tuple of json::field(...).
template <class T>
struct Record;

template <class C, class M, class FieldCodec>
struct Field {
  using Class = C;
  using Member = M;
  using CodecT = FieldCodec;
  std::string_view key;
  M C::*member;
  bool required;
};

template <class C, class M>
constexpr auto field(std::string_view key, M C::*member) {
  return Field<C, M, Codec<M>>{key, member, !detail::may_be_missing<M>()};
}
// A field read and written by another codec (json::Bytes, or one of the caller's).
template <class FieldCodec, class C, class M>
constexpr auto field(std::string_view key, M C::*member) {
  return Field<C, M, FieldCodec>{key, member, !detail::may_be_missing<M>()};
}

namespace detail {
template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields();
};

// "struct Name" and "struct Name with N elements".
std::string struct_expectation(std::string_view name);
std::string struct_length_expectation(std::string_view name, size_t n);
// `,"key":` (field names need no escapes).
std::string key_text(std::string_view key);
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<detail::IsRecord<T>>> {
  static constexpr auto fields = Record<T>::fields();
  static constexpr size_t N = std::tuple_size_v<decltype(fields)>;
  static_assert(N <= 64, "a record has at most 64 fields");

  // Built once: the texts are needed on every read, not only on errors.
  static const std::string& expectation() {
    static const std::string s = detail::struct_expectation(Record<T>::name);
    return s;
  }
  static const std::string& length_expectation() {
    static const std::string s = detail::struct_length_expectation(Record<T>::name, N);
    return s;
  }

  static bool read(Reader& r, T& v) {
    int c = r.peek();
    if (c == '{') return read_object(r, v, std::make_index_sequence<N>{});
    if (c == '[') return read_array(r, v, std::make_index_sequence<N>{});
    return r.invalid_type(expectation());
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_fields(w, v, std::make_index_sequence<N>{});
    w.end_object();
  }

 private:
  // `,"key":` for every field, built once; the first field drops the comma.
  static const std::array<std::string, N>& key_texts() {
    static const std::array<std::string, N> texts = std::apply(
        [](const auto&... f) { return std::array<std::string, N>{detail::key_text(f.key)...}; }, fields);
    return texts;
  }
  template <size_t... I>
  static void write_fields(Writer& w, const T& v, std::index_sequence<I...>) {
    const auto& keys = key_texts();
    ((w.key_text(std::string_view(keys[I]).substr(I == 0 ? 1 : 0)),
      std::remove_cvref_t<decltype(std::get<I>(fields))>::CodecT::write(w, v.*(std::get<I>(fields).member))),
     ...);
  }

  template <size_t... I>
  static bool read_object(Reader& r, T& v, std::index_sequence<I...>) {
    if (!r.begin_object(expectation())) return false;
    uint64_t seen = 0;
    // The writer's form first: the keys in declared order, each right after
    // the previous value, taken as they stand. At the first key that comes
    // otherwise the general loop goes on from there.
    size_t next = 0;
    if (!read_in_order<0>(r, v, seen, next)) return false;
    bool more;
    std::string_view key;
    // Keys usually come in declared order, the writer's: the field after the
    // one read last is tried first, then each field in turn.
    while (r.next_key(key, more) && more) {
      int hit = -1;
      bool ok = true;
      ((I == next && (ok = match<I>(r, v, key, seen, hit), true)) || ...);
      // The first match reads the value.
      if (ok && hit < 0) ok = ((match<I>(r, v, key, seen, hit)) && ...);
      if (!ok) return false;
      if (hit < 0 && (!r.colon() || !r.skip_value())) return false;
      if (hit >= 0) next = static_cast<size_t>(hit) + 1;
    }
    if (r.failed()) return false;
    return (check_missing<I>(r, v, seen) && ...);
  }

  // Fields I, I+1, ... while their keys come next in the writer's form;
  // `next` is then the first field not read.
  template <size_t I>
  static bool read_in_order(Reader& r, T& v, uint64_t& seen, size_t& next) {
    if constexpr (I < N) {
      const auto& f = std::get<I>(fields);
      if (!r.take_key(f.key)) return true;
      using F = std::remove_cvref_t<decltype(f)>;
      if (!F::CodecT::read(r, v.*(f.member))) return false;
      seen |= uint64_t{1} << I;
      next = I + 1;
      return read_in_order<I + 1>(r, v, seen, next);
    } else {
      return true;
    }
  }

  template <size_t I>
  static bool match(Reader& r, T& v, std::string_view key, uint64_t& seen, int& hit) {
    constexpr std::string_view name = std::get<I>(fields).key;
    const auto& f = std::get<I>(fields);
    // The name's length is known here: the bytes are compared only for keys
    // of that length, inline.
    if (hit >= 0 || key.size() != name.size() || !detail::same_bytes(key.data(), name.data(), name.size()))
      return true;
    hit = static_cast<int>(I);
    if (seen & (uint64_t{1} << I)) return r.duplicate_field(f.key);
    seen |= uint64_t{1} << I;
    using F = std::remove_cvref_t<decltype(f)>;
    return r.colon() && F::CodecT::read(r, v.*(f.member));
  }

  template <size_t I>
  static bool check_missing(Reader& r, T& v, uint64_t seen) {
    const auto& f = std::get<I>(fields);
    if (seen & (uint64_t{1} << I)) return true;
    if (f.required) return r.missing_field(f.key);
    v.*(f.member) = {};
    return true;
  }

  template <size_t... I>
  static bool read_array(Reader& r, T& v, std::index_sequence<I...>) {
    if (!r.begin_array(expectation())) return false;
    size_t n = 0;
    auto one = [&](const auto& f) {
      bool more;
      if (!r.next_element(more)) return false;
      if (!more) return r.invalid_length(n, length_expectation());
      ++n;
      using F = std::remove_cvref_t<decltype(f)>;
      return F::CodecT::read(r, v.*(f.member));
    };
    return (one(std::get<I>(fields)) && ...) && r.end_fixed_array();
  }
};

// ---------------------------------------------------------------------------
// Entry points

template <class T>
bool read(Reader& r, T& v) {
  return Codec<T>::read(r, v);
}
template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Reads one whole document: the value, then only blanks.
template <class T>
Status from_json(std::string_view text, T& out) {
  Reader r(text);
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.error());
  return {};
}
template <class T>
Result<T> from_json(std::string_view text) {
  T v{};
  NUSK_TRY(from_json(text, v));
  return v;
}

template <class T>
void append_json(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::write(w, v);
}
template <class T>
std::string to_json(const T& v) {
  std::string out;
  append_json(out, v);
  return out;
}

}  // namespace nusk::json
