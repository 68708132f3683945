/*
 * Reads result columns as text, integers or raw bytes, and turns SQL with :name parameters into a
 * statement with placeholders or with literal values. The integer readers share one strict parser,
 * so NULL, bad text and a missing column come back as errors. render_named builds on parse_named:
 * the scan records where each placeholder landed, and the renderer splices a literal in at each of
 * those offsets.
 */
#include "platform/mysql/value.hpp"

#include <fmt/format.h>

#include <charconv>

namespace nusk::mysql {
namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The whole text has to be one number of type T. from_chars skips no spaces and takes no plus
// sign, so " 7" and "+7" fail, "12a" stops at the 'a' and fails, "-1" fails for an unsigned T, and
// a value out of range sets ec.
template <class T>
Result<T> parse_int(std::optional<std::string_view> v, size_t i) {
  if (!v) return make_error(fmt::format("column {} is NULL", i));
  T n{};
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || v->empty())
    return make_error(fmt::format("column {} value {:?} is not a {} 64-bit integer", i, *v,
                                  std::is_signed_v<T> ? "signed" : "unsigned"));
  return n;
}

}  // namespace

Result<int64_t> Row::i64(size_t i) const {
  if (i >= values_.size()) return make_error(fmt::format("no column {}", i));
  return to_i64(values_[i], i);
}

Result<uint64_t> Row::u64(size_t i) const {
  if (i >= values_.size()) return make_error(fmt::format("no column {}", i));
  return to_u64(values_[i], i);
}

Result<int64_t> to_i64(std::optional<std::string_view> v, size_t col) { return parse_int<int64_t>(v, col); }
Result<uint64_t> to_u64(std::optional<std::string_view> v, size_t col) { return parse_int<uint64_t>(v, col); }

Result<std::string_view> Row::view(size_t i) const {
  if (i >= values_.size()) return make_error(fmt::format("no column {}", i));
  if (!values_[i]) return make_error(fmt::format("column {} is NULL", i));
  return std::string_view(*values_[i]);
}

// Copies the bytes, so the result stays valid when the storage behind view() is gone; its errors
// are passed on.
Result<std::string> Row::bytes(size_t i) const { return std::string(NUSK_TRY(view(i))); }

NamedStatement parse_named(std::string_view sql) {
  NamedStatement out;
  out.sql.reserve(sql.size());
  size_t i = 0, n = sql.size();
  // Copies a quoted part unchanged, so a colon inside it is never taken for a parameter. A
  // backslash protects the next character except within backticks, and an unclosed quote runs to
  // the end of the input.
  auto copy_quoted = [&](char q) {
    out.sql.push_back(sql[i++]);
    while (i < n) {
      char c = sql[i];
      out.sql.push_back(c);
      ++i;
      if (c == '\\' && q != '`' && i < n) {
        out.sql.push_back(sql[i++]);
      } else if (c == q) {
        if (i < n && sql[i] == q) {  // doubled quote
          out.sql.push_back(sql[i++]);
        } else {
          return;
        }
      }
    }
  };
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      copy_quoted(c);
    } else if (c == '#' ||
               (c == '-' && i + 2 < n && sql[i + 1] == '-' && (sql[i + 2] == ' ' || sql[i + 2] == '\t'))) {
      auto e = sql.find('\n', i);
      e = e == std::string_view::npos ? n : e;
      out.sql.append(sql.substr(i, e - i));
      i = e;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      auto e = sql.find("*/", i + 2);
      e = e == std::string_view::npos ? n : e + 2;
      out.sql.append(sql.substr(i, e - i));
      i = e;
    } else if (c == ':' && i + 1 < n && is_name_start(sql[i + 1]) && (i == 0 || sql[i - 1] != ':')) {
      size_t s = i + 1, e = s;
      while (e < n && is_name_char(sql[e])) ++e;
      out.names.emplace_back(sql.substr(s, e - s));
      // The offset is into the output, taken before the '?' is added: "a = :id" gives "a = ?" with
      // mark 4. A repeated name gets an entry each time, so names and marks stay parallel.
      out.marks.push_back(out.sql.size());
      out.sql.push_back('?');
      i = e;
    } else {
      out.sql.push_back(c);
      ++i;
    }
  }
  return out;
}

Result<std::string> render_named(std::string_view sql, const Params& params) {
  NamedStatement named = parse_named(sql);
  const auto& items = params.items();
  size_t bytes = named.sql.size();
  for (const auto& [k, v] : items)
    if (const auto* s = std::get_if<std::string>(&v)) bytes += 2 * s->size() + 3;
  std::string out;
  out.reserve(bytes + 24 * named.names.size());
  size_t from = 0;
  for (size_t i = 0; i < named.names.size(); ++i) {
    const Value* v = nullptr;
    for (const auto& [k, x] : items)
      if (k == named.names[i]) {
        v = &x;
        break;
      }
    if (!v) return make_error(fmt::format("statement parameter :{} has no value", named.names[i]));
    // Only recorded marks are replaced, so a '?' that was already in the text is copied as it
    // stands.
    out.append(named.sql, from, named.marks[i] - from);
    from = named.marks[i] + 1;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            out += "NULL";
          } else if constexpr (std::is_same_v<T, std::string>) {
            // Hex digits need no escaping whatever the bytes or the connection's character set:
            // "A'" becomes X'4127'.
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "X'";
            for (unsigned char c : x) {
              out.push_back(kHex[c >> 4]);
              out.push_back(kHex[c & 15]);
            }
            out += '\'';
          } else {
            fmt::format_to(std::back_inserter(out), "{}", x);
          }
        },
        *v);
  }
  out.append(named.sql, from);
  return out;
}

}  // namespace nusk::mysql
