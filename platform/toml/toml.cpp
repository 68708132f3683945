/*
 * Turns TOML text into a value tree of its own and reads typed values and records out of it, with
 * errors that quote the offending line. Parsing runs toml++, then convert copies each node and
 * puts table keys back in file order, so no toml++ object is needed afterwards. Source, tree,
 * secrets and skipped keys sit in one shared state, into which nodes point without owning it.
 * Typed reads build their errors through report and build_report, which consult the secrets when
 * the error is made, so a value must be marked before the read whose error should mask it.
 */
#include "platform/toml/toml.hpp"

#include <algorithm>
#include <sstream>

#include "platform/debug_fmt/debug_fmt.hpp"

// toml++ is used header-only and without exceptions, in this file alone.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace nusk::toml {
namespace {

Position position_of(const ::toml::source_region& r) { return {r.begin.line, r.begin.column}; }

bool before(const ::toml::source_position& a, const ::toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

template <class T>
std::string streamed(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Recurses into arrays and tables, copying text and numbers, so the tree holds no pointer into
// toml++. Only the members that belong to the kind are set; the others keep their defaults.
Value convert(const ::toml::node& n) {
  Value v;
  v.pos = position_of(n.source());
  switch (n.type()) {
    case ::toml::node_type::string:
      v.kind = Kind::String;
      v.text = n.as_string()->get();
      break;
    case ::toml::node_type::integer:
      v.kind = Kind::Integer;
      v.integer = n.as_integer()->get();
      break;
    case ::toml::node_type::floating_point:
      v.kind = Kind::Float;
      v.floating = n.as_floating_point()->get();
      break;
    case ::toml::node_type::boolean:
      v.kind = Kind::Boolean;
      v.boolean = n.as_boolean()->get();
      break;
    case ::toml::node_type::date:
      v.kind = Kind::DateTime;
      v.text = streamed(n.as_date()->get());
      break;
    case ::toml::node_type::time:
      v.kind = Kind::DateTime;
      v.text = streamed(n.as_time()->get());
      break;
    case ::toml::node_type::date_time:
      v.kind = Kind::DateTime;
      v.text = streamed(n.as_date_time()->get());
      break;
    case ::toml::node_type::array:
      v.kind = Kind::Array;
      for (const auto& e : *n.as_array()) v.elements.push_back(convert(e));
      break;
    case ::toml::node_type::table: {
      v.kind = Kind::Table;
      // toml++ keeps keys sorted by name; put them back in file order.
      std::vector<std::pair<const ::toml::key*, const ::toml::node*>> items;
      for (const auto& [k, child] : *n.as_table()) items.emplace_back(&k, &child);
      auto where = [](const auto& item) {
        const auto& ks = item.first->source();
        return ks.begin.line != 0 ? ks.begin : item.second->source().begin;
      };
      std::stable_sort(items.begin(), items.end(),
                       [&](const auto& a, const auto& b) { return before(where(a), where(b)); });
      for (const auto& [k, child] : items) v.entries.emplace_back(std::string(k->str()), convert(*child));
      break;
    }
    default:
      break;
  }
  return v;
}

// Counts characters (not bytes) of `line` up to byte offset `end`.
std::string caret_pad(std::string_view line, uint32_t column) {
  // Column 5 yields four padding characters. Tabs are copied as tabs so the caret lines up
  // whatever width the terminal gives them, and a column past the end puts the caret just after
  // the last character.
  std::string pad;
  uint32_t chars = 1;
  for (size_t i = 0; i < line.size() && chars < column; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    pad += c == '\t' ? '\t' : ' ';
    ++chars;
  }
  return pad;
}

// Returns a view into source, so it lives no longer than that text. A line number beyond the last
// line gives an empty view.
std::string_view line_of(std::string_view source, uint32_t line) {
  size_t start = 0;
  for (uint32_t l = 1; l < line; ++l) {
    size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = source.find('\n', start);
  std::string_view s =
      source.substr(start, end == std::string_view::npos ? source.size() - start : end - start);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The byte offset of character column `column` (1-based) of `line`.
size_t byte_of_column(std::string_view line, uint32_t column) {
  // In aé=1, column 3 is the byte at offset 3, as é takes two bytes and only its first is counted.
  // Column 0 or one past the end gives the line's length.
  uint32_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (++chars == column) return i;
  }
  return line.size();
}

// Line `line` with the values of `secrets` written on it masked, then
// rewritten by `redact`.
std::string shown_line(std::string_view text, uint32_t line, const Document::State* doc) {
  std::string out(text);
  if (doc) {
    std::vector<std::pair<size_t, size_t>> spans;
    for (const Value* v : doc->secrets) {
      if (v->pos.line != line) continue;
      size_t from = byte_of_column(text, v->pos.column);
      // build_report also passes just the part of the line before the caret; a secret that starts
      // at or after the cut is not in that text.
      if (from >= text.size()) continue;
      spans.emplace_back(from, written_value_end(text, from));
    }
    // Replacing from right to left keeps the remaining offsets valid. In k = ["ab", "cdef"] the
    // spans are 5 to 9 and 11 to 17; masking the first one first would move the second by one
    // byte.
    std::sort(spans.begin(), spans.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (auto [from, end] : spans) {
      bool quoted = from < out.size() && (out[from] == '"' || out[from] == '\'');
      out.replace(from, end - from, quoted ? "\"***\"" : "***");
    }
    if (doc->redact) out = doc->redact(out);
  }
  return out;
}

std::string build_report(std::string_view source, Position pos, std::string_view message,
                         std::string_view path, std::string_view field, const Document::State* doc) {
  std::string out = "TOML error";
  if (pos.known()) {
    out += " at line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column) + "\n";
    std::string num = std::to_string(pos.line);
    std::string gutter(num.size(), ' ');
    std::string_view text = line_of(source, pos.line);
    std::string shown = shown_line(text, pos.line, doc);
    // The caret stands under the same character of the line as shown.
    std::string before = shown_line(text.substr(0, byte_of_column(text, pos.column)), pos.line, doc);
    // Masking can change the length of what stands left of the caret, so the column is recounted.
    // With "ab" secret in k = ["ab", 5], the 5 moves from column 12 to column 13.
    uint32_t column = 1;
    for (unsigned char c : before)
      if ((c & 0xC0) != 0x80) ++column;
    out += gutter + " |\n";
    out += num + " | " + shown + "\n";
    out += gutter + " | " + caret_pad(shown, column) + "^";
  }
  out += "\n";
  out += doc && doc->redact ? doc->redact(message) : std::string(message);
  if (!path.empty()) {
    out += "\nin `" + std::string(path) + "`";
    if (!field.empty()) out += " (field `" + std::string(field) + "`)";
  }
  return out;
}

// The root has an empty path, so a top-level key gets no leading dot. Parent t and key odd key
// give t."odd key".
std::string join_path(std::string_view parent, std::string_view key) {
  std::string p(parent);
  if (!p.empty()) p += '.';
  p += path_key(key);
  return p;
}

}  // namespace

Result<Document> Document::parse(std::string source, Redact redact) {
  auto state = std::make_shared<State>();
  state->source = std::move(source);
  state->redact = std::move(redact);
  ::toml::parse_result parsed = ::toml::parse(std::string_view(state->source));
  if (!parsed) {
    const auto& err = parsed.error();
    return make_error(
        build_report(state->source, position_of(err.source()), err.description(), {}, {}, state.get()));
  }
  state->root = convert(parsed.table());
  state->root.pos = {};  // the root table stands nowhere in particular
  Document doc;
  doc.state_ = std::move(state);
  return doc;
}

Node Document::root() const { return Node(state_.get(), &state_->root, {}); }

// A secret is known by the address of its value, so the same text elsewhere is unaffected. The
// addresses hold because the tree stays unchanged after parse.
void Document::mark_secret(const Node& node) { state_->secrets.push_back(&node.value()); }

std::vector<std::pair<std::string_view, Node>> Node::entries() const {
  std::vector<std::pair<std::string_view, Node>> out;
  for (const auto& [k, v] : value_->entries) out.emplace_back(k, Node(doc_, &v, join_path(path_, k)));
  return out;
}

std::vector<Node> Node::elements() const {
  std::vector<Node> out;
  for (size_t i = 0; i < value_->elements.size(); ++i)
    out.emplace_back(doc_, &value_->elements[i], path_ + "[" + std::to_string(i) + "]");
  return out;
}

Node Node::positional(size_t i, std::string_view field) const {
  return Node(doc_, &value_->elements.at(i), path_ + "[" + std::to_string(i) + "]", std::string(field));
}

Result<std::string> Node::as_string() const {
  if (kind() != Kind::String) return std::unexpected(invalid_type("a string"));
  return value_->text;
}

Result<bool> Node::as_bool() const {
  if (kind() != Kind::Boolean) return std::unexpected(invalid_type("a boolean"));
  return value_->boolean;
}

Result<int64_t> Node::as_i64() const {
  if (kind() != Kind::Integer) return std::unexpected(invalid_type("a signed 64-bit integer"));
  return value_->integer;
}

Result<uint64_t> Node::as_u64() const {
  if (kind() != Kind::Integer) return std::unexpected(invalid_type("an unsigned 64-bit integer"));
  // Without this check -1 would wrap to 18446744073709551615. As values are stored signed, the
  // largest result is 9223372036854775807.
  if (value_->integer < 0) return std::unexpected(out_of_range("an unsigned 64-bit integer"));
  return static_cast<uint64_t>(value_->integer);
}

Result<double> Node::as_f64() const {
  // Lets 3 be written where 3.0 is meant; integers beyond 2^53 in magnitude may be rounded.
  if (kind() == Kind::Integer) return static_cast<double>(value_->integer);
  if (kind() != Kind::Float) return std::unexpected(invalid_type("a float"));
  return value_->floating;
}

Result<std::vector<std::string>> Node::as_string_list() const {
  if (kind() != Kind::Array) return std::unexpected(invalid_type("a list of strings"));
  std::vector<std::string> out;
  // Stops at the first element that is not a string, and the error carries that element's path,
  // ending in [0] for the first, rather than the list's.
  for (const Node& e : elements()) out.push_back(NUSK_TRY(e.as_string()));
  return out;
}

std::string Node::describe() const {
  bool secret = std::find(doc_->secrets.begin(), doc_->secrets.end(), value_) != doc_->secrets.end();
  if (secret) {
    // Indexed by the numeric value of Kind, so the order must follow the enum from String at 0 to
    // Table at 6, and a new kind needs an entry here.
    static constexpr std::string_view kNames[] = {"string \"***\"", "integer `***`",   "float `***`",
                                                  "boolean `***`",  "date-time `***`", "array",
                                                  "table"};
    return std::string(kNames[static_cast<int>(kind())]);
  }
  switch (kind()) {
    case Kind::String:
      return "string " + quote(value_->text);
    case Kind::Integer:
      return "integer `" + std::to_string(value_->integer) + "`";
    case Kind::Float:
      return "float `" + debug_fmt::format_f64(value_->floating) + "`";
    case Kind::Boolean:
      return value_->boolean ? "boolean `true`" : "boolean `false`";
    case Kind::DateTime:
      return "date-time `" + value_->text + "`";
    case Kind::Array:
      return "array";
    case Kind::Table:
      return "table";
  }
  return "value";
}

// The other error builders end here, so position, path and field come from the node itself. A
// missing field is therefore reported at the position of its table.
Error Node::report(std::string_view message) const {
  return Error(build_report(doc_->source, position(), message, path_, field_, doc_));
}

Error Node::invalid_type(std::string_view expected) const {
  return report("invalid type: " + describe() + ", expected " + std::string(expected));
}

Error Node::invalid_value(std::string_view expected) const {
  return report("invalid value: " + describe() + ", expected " + std::string(expected));
}

Error Node::out_of_range(std::string_view expected) const {
  return report("out of range: " + describe() + ", expected " + std::string(expected));
}

Error Node::invalid_length(size_t found, std::string_view expected) const {
  return report("invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}

Error Node::missing_field(std::string_view field) const {
  return report("missing field `" + std::string(field) + "`");
}

Error Node::custom(std::string_view message) const { return report(message); }

void Node::skipped(std::string_view key) const { doc_->skipped.push_back(join_path(path_, key)); }

Status read_struct(const Node& node, std::string_view record, std::span<const Field> fields) {
  if (node.is_table()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, child] : node.entries()) {
      bool known = false;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        // A failure returns at once; fields read earlier have already had their effect.
        NUSK_TRY(fields[i].read(child));
        seen[i] = true;
        known = true;
        break;
      }
      if (!known && !fields.empty()) node.skipped(key);
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return std::unexpected(node.missing_field(fields[i].name));
    return {};
  }
  if (node.is_array()) {
    size_t n = node.value().elements.size();
    // Arrays cannot leave out a middle field, so one required field demands full length. With
    // optional fields only, a short array is accepted and the readers past its end are not called.
    bool any_required = std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.required; });
    if (any_required && n < fields.size())
      return std::unexpected(node.invalid_length(
          n, "struct " + std::string(record) + " with " + std::to_string(fields.size()) + " elements"));
    for (size_t i = 0; i < fields.size() && i < n; ++i)
      NUSK_TRY(fields[i].read(node.positional(i, fields[i].name)));
    return {};
  }
  return std::unexpected(node.invalid_type("struct " + std::string(record)));
}

std::string quote(std::string_view text) {
  std::string out;
  debug_fmt::append_quoted(out, text);
  return out;
}

size_t written_value_end(std::string_view text, size_t from) {
  if (from >= text.size()) return text.size();
  char q = text[from];
  if (q == '"' || q == '\'') {
    for (size_t i = from + 1; i < text.size(); ++i) {
      // A backslash escapes only inside double quotes: "a\"b" is read through to offset 6, whereas
      // 'a\' ends at offset 4.
      if (q == '"' && text[i] == '\\') {
        ++i;
        continue;
      }
      if (text[i] == q) return i + 1;
    }
    return text.size();
  }
  size_t end = text.find_first_of(",]} \t#", from);
  return end == std::string_view::npos ? text.size() : end;
}

std::string path_key(std::string_view key) {
  // The empty check matters because all_of is true for an empty range; an empty key is written as
  // "". Letters outside ASCII also lead to quoting.
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : quote(key);
}

}  // namespace nusk::toml
