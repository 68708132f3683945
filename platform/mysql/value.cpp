#include "platform/mysql/value.hpp"

#include <fmt/format.h>

#include <charconv>

namespace nusk::mysql {
namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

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

Result<std::string> Row::bytes(size_t i) const { return std::string(NUSK_TRY(view(i))); }

NamedStatement parse_named(std::string_view sql) {
  NamedStatement out;
  out.sql.reserve(sql.size());
  size_t i = 0, n = sql.size();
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
      out.sql.push_back('?');
      i = e;
    } else {
      out.sql.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace nusk::mysql
