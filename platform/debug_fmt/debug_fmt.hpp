#pragma once
// Structural debug forms of values for log lines and error texts:
//   Name { field: value, ... }   [a, b]   {"k": "v"}   Some(x)   None   "quoted\ttext"
// and the alternate (multi-line) variant of the same forms, which puts every
// field, element and entry on a line of its own, indented by four blanks per
// level and followed by a comma.
//
// A type gets its form by one of (first match wins):
//   - a specialisation of nusk::debug_fmt::Debug<T> with `static void fmt(Formatter&, const T&)`;
//   - a member `void fmt_debug(nusk::debug_fmt::Formatter&) const`;
//   - a free function `fmt_debug(nusk::debug_fmt::Formatter&, const T&)` found by ADL.
// Built in: bool, integers, floating point, texts, std::optional, sequences,
// maps, pairs and tuples.
//
// In fmt format strings wrap the value: fmt::format("{:?}", dbg(x)), "{:#?}" for
// the alternate form ("{}" and "{:#}" are accepted as well).
//
// The forms that dbg() gives are bounded (kLogBounds), since what they show
// often comes from a peer and ends in a log line: a sequence shows its first
// elements and then "... N more", a long text its first bytes and then
// "... (N bytes)", and once the form has grown past its total, every further
// sequence shows no element and every text only a short start.
// to_debug_string() and append_debug() give the whole form unless told the
// bounds.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nusk::debug_fmt {

class Formatter;

template <class T, class = void>
struct Debug;

// Appends `s` between double quotes, escaping `"`, `\`, control characters
// (\t \r \n \0 by name, others as \u{hex}) and bytes that are not UTF-8 (\xHH).
void append_quoted(std::string& out, std::string_view s);
// The shortest text that reads back to the same double; whole values get ".0",
// magnitudes from 1e16 up and below 1e-4 use an exponent (1e16, 1.5e-7), and the
// non-finite values are NaN, inf and -inf.
void append_f64(std::string& out, double v);
std::string format_f64(double v);
// Two lower-case hexadecimal digits per byte, no separators.
void append_hex(std::string& out, std::string_view bytes);
std::string to_hex(std::string_view bytes);

struct Bounds {
  size_t max_entries;  // elements shown of one sequence or map
  size_t max_text;     // bytes shown of one text
  size_t max_total;    // past this size of the form, elements and texts are cut short
};
inline constexpr Bounds kLogBounds{32, 256, 4096};

class Formatter {
 public:
  Formatter(std::string& out, bool alternate, const Bounds* bounds = nullptr)
      : out_(out), alternate_(alternate), bounds_(bounds), start_(out.size()) {}

  bool alternate() const { return alternate_; }
  const Bounds* bounds() const { return bounds_; }
  // Whether the form has passed its total bound.
  bool over_total() const { return bounds_ && out_.size() - start_ >= bounds_->max_total; }
  // Appends the text quoted, cut to the bounds.
  void text(std::string_view s);
  // Appends the text as it is, cut to the bounds as text() cuts it.
  void plain_text(std::string_view s);
  std::string& out() { return out_; }
  void write(std::string_view s) { out_.append(s); }
  void write(char c) { out_.push_back(c); }

  template <class T>
  void value(const T& v);

  // Starts a new line at the current indentation (alternate form only).
  void newline() {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(indent_) * 4, ' ');
  }
  void indent() { ++indent_; }
  void dedent() { --indent_; }

 private:
  // How many bytes of `s` the bounds let through.
  size_t shown_bytes(std::string_view s) const;

  std::string& out_;
  bool alternate_;
  const Bounds* bounds_;
  size_t start_;
  int indent_ = 0;
};

// Name { a: 1, b: 2 } / Name with no field / alternate: one field per line.
class StructWriter {
 public:
  StructWriter(Formatter& f, std::string_view name) : f_(f) { f_.write(name); }

  template <class V>
  StructWriter& field(std::string_view name, const V& v) {
    begin_field(name);
    f_.value(v);
    end_field();
    return *this;
  }
  // A field whose value the callback writes itself.
  template <class Fn>
  requires std::invocable<Fn&, Formatter&> StructWriter& field_with(std::string_view name, Fn&& fn) {
    begin_field(name);
    fn(f_);
    end_field();
    return *this;
  }
  void finish();

 private:
  void begin_field(std::string_view name);
  void end_field();

  Formatter& f_;
  bool any_ = false;
};

// Shared shape of [..], {..} and Name(..): open, entries separated by ", "
// (or one per line in the alternate form), close.
class SeqWriter {
 public:
  SeqWriter(Formatter& f, std::string_view open, std::string_view close) : f_(f), close_(close) {
    f_.write(open);
  }

  template <class V>
  SeqWriter& entry(const V& v) {
    if (!begin_entry()) return *this;
    f_.value(v);
    end_entry();
    return *this;
  }
  template <class Fn>
  requires std::invocable<Fn&, Formatter&> SeqWriter& entry_with(Fn&& fn) {
    if (!begin_entry()) return *this;
    fn(f_);
    end_entry();
    return *this;
  }
  template <class K, class V>
  SeqWriter& key_value(const K& k, const V& v) {
    if (!begin_entry()) return *this;
    f_.value(k);
    f_.write(": ");
    f_.value(v);
    end_entry();
    return *this;
  }
  // Writes the count of the elements left out, if any, and the close.
  void finish();

 private:
  // False: the element is left out (past the bounds), only counted.
  bool begin_entry();
  void end_entry();

  Formatter& f_;
  std::string_view close_;
  bool any_ = false;
  size_t shown_ = 0;
  size_t skipped_ = 0;
};

inline SeqWriter list_writer(Formatter& f) { return SeqWriter(f, "[", "]"); }
inline SeqWriter map_writer(Formatter& f) { return SeqWriter(f, "{", "}"); }
// Name(a, b); a tuple without a name is written (a, b).
inline SeqWriter tuple_writer(Formatter& f, std::string_view name) {
  f.write(name);
  return SeqWriter(f, "(", ")");
}

// Text written as it is, without quotes (compact forms such as a/b).
struct Raw {
  std::string_view text;
};
// A byte string shown as two hex digits per byte, without quotes.
struct Hex {
  std::string_view bytes;
};
// A text shown quoted (for values assembled from parts, e.g. "1,true").
struct Quoted {
  std::string_view text;
};
// A text shown as it is, but cut as a quoted one is: its first bytes and
// then "... (N bytes)" (a peer's text in a line that shows it unquoted).
struct Cut {
  std::string_view text;
};

namespace detail {
template <class T>
concept HasMemberFmt = requires(const T& v, Formatter& f) {
  v.fmt_debug(f);
};
template <class T>
concept HasAdlFmt = requires(const T& v, Formatter& f) {
  fmt_debug(f, v);
};
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
};
template <class T>
concept SeqLike = !TextLike<T> && !MapLike<T> && requires(const T& s) {
  typename T::value_type;
  s.begin();
  s.end();
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
concept TupleLike = requires {
  std::tuple_size<T>::value;
}
&&!SeqLike<T>;
}  // namespace detail

template <class T, class>
struct Debug {
  static void fmt(Formatter& f, const T& v) {
    if constexpr (detail::HasMemberFmt<T>) {
      v.fmt_debug(f);
    } else if constexpr (detail::HasAdlFmt<T>) {
      fmt_debug(f, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      f.write(v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, char>) {
      // A char is a one-character text here, never a number.
      f.write('\'');
      f.write(v);
      f.write('\'');
    } else if constexpr (std::is_integral_v<T>) {
      fmt::format_to(std::back_inserter(f.out()), "{}", v);
    } else if constexpr (std::is_floating_point_v<T>) {
      append_f64(f.out(), static_cast<double>(v));
    } else if constexpr (detail::TextLike<T>) {
      f.text(std::string_view(v));
    } else if constexpr (detail::IsOptional<T>::value) {
      if (v) {
        tuple_writer(f, "Some").entry(*v).finish();
      } else {
        f.write("None");
      }
    } else if constexpr (detail::MapLike<T>) {
      auto m = map_writer(f);
      for (const auto& [k, val] : v) m.key_value(k, val);
      m.finish();
    } else if constexpr (detail::SeqLike<T>) {
      auto l = list_writer(f);
      for (const auto& e : v) l.entry(e);
      l.finish();
    } else if constexpr (detail::TupleLike<T>) {
      auto t = tuple_writer(f, "");
      std::apply([&](const auto&... e) { (t.entry(e), ...); }, v);
      t.finish();
    } else if constexpr (std::is_enum_v<T>) {
      fmt::format_to(std::back_inserter(f.out()), "{}", static_cast<std::underlying_type_t<T>>(v));
    } else {
      static_assert(sizeof(T) == 0, "no debug form for this type");
    }
  }
};

template <>
struct Debug<Raw> {
  static void fmt(Formatter& f, const Raw& v) { f.write(v.text); }
};
template <>
struct Debug<Hex> {
  static void fmt(Formatter& f, const Hex& v) { append_hex(f.out(), v.bytes); }
};
template <>
struct Debug<Quoted> {
  static void fmt(Formatter& f, const Quoted& v) { f.text(v.text); }
};
template <>
struct Debug<Cut> {
  static void fmt(Formatter& f, const Cut& v) { f.plain_text(v.text); }
};

template <class T>
void Formatter::value(const T& v) {
  Debug<std::remove_cvref_t<T>>::fmt(*this, v);
}

template <class T>
void append_debug(std::string& out, const T& v, bool alternate = false, const Bounds* bounds = nullptr) {
  Formatter f(out, alternate, bounds);
  f.value(v);
}

template <class T>
std::string to_debug_string(const T& v, bool alternate = false, const Bounds* bounds = nullptr) {
  std::string out;
  append_debug(out, v, alternate, bounds);
  return out;
}

// Wrapper for fmt: fmt::format("{:?}", dbg(x)) or "{:#?}".
template <class T>
struct DebugRef {
  const T& v;
};
template <class T>
DebugRef<T> dbg(const T& v) {
  return DebugRef<T>{v};
}

}  // namespace nusk::debug_fmt

template <class T>
struct fmt::formatter<nusk::debug_fmt::DebugRef<T>> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw format_error("invalid debug format spec");
    return it;
  }
  template <class Ctx>
  auto format(const nusk::debug_fmt::DebugRef<T>& r, Ctx& ctx) const {
    std::string s;
    nusk::debug_fmt::append_debug(s, r.v, alternate, &nusk::debug_fmt::kLogBounds);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
