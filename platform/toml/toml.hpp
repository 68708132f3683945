#pragma once
// A TOML 1.0 document read into an ordered value tree, and a typed reader on
// top of it whose errors locate the offending value.
//
// Parsing is done by toml++ (kept out of this header); its tables are sorted
// by key, so the tree restores the order in which keys stand in the file from
// their source positions. Readers walk tables in that document order.
//
// Error report layout (the message of the returned nusk::Error, several lines):
//
//   TOML error at line 3, column 8
//     |
//   3 | addr = 5
//     |        ^
//   invalid type: integer `5`, expected a string
//   in `addr`
//
// 1. "TOML error at line L, column C" (1-based; column in characters), or
//    "TOML error" alone when the error has no position (a field missing from
//    the root table);
// 2. the offending line of the input quoted under a gutter, with a caret
//    under the column (only with a position);
// 3. the message: the parser's own text for a syntax error, otherwise one of
//      invalid type: <found>, expected <expectation>
//      invalid value: <found>, expected <expectation>
//      out of range: <found>, expected <expectation>
//      invalid length <n>, expected <expectation>
//      missing field `<key>`
//      <free text>  (e.g. the parse error of a size or a duration)
//    where <found> is `string "x"`, "integer `5`", "float `1.5`",
//    "boolean `true`", "date-time `...`", "array" or "table";
// 4. "in `<path>`": the key path of the value (dotted keys, `[i]` for array
//    elements, keys that are not bare written as quoted strings); for an
//    element read by position, " (field `<key>`)" follows. For a missing
//    field the path is the table that lacks it; at the root it is left out.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace nusk::toml {

enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

struct Position {
  uint32_t line = 0;  // 0: unknown
  uint32_t column = 0;
  bool known() const { return line != 0; }
};

struct Value {
  Kind kind = Kind::Table;
  Position pos;
  std::string text;  // String; the written form of a DateTime
  int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  std::vector<Value> elements;                         // Array
  std::vector<std::pair<std::string, Value>> entries;  // Table, document order
};

class Node;

// Rewrites a text that an error report shows (the quoted line, the message)
// so that no secret of the input is shown.
using Redact = std::function<std::string(std::string_view text)>;

// A parsed document; keeps the source text to quote lines in errors.
class Document {
 public:
  // Syntax errors (a key defined twice included) come back as a report with
  // the parser's message. `redact`, when given, rewrites every line quoted
  // and every message of the reports, syntax errors included.
  static Result<Document> parse(std::string source, Redact redact = {});

  Node root() const;
  const std::string& source() const { return state_->source; }

  // The value of `node` is a secret: reports describe it without its value
  // and quote its line with the value masked.
  void mark_secret(const Node& node);

  // The paths of the keys that read_struct skipped as outside a record's
  // fields, in the order they were met (a record without fields accepts
  // any key and adds none).
  const std::vector<std::string>& skipped_keys() const { return state_->skipped; }

  struct State {
    std::string source;
    Value root;
    Redact redact;
    std::vector<const Value*> secrets;
    mutable std::vector<std::string> skipped;
  };

 private:
  std::shared_ptr<State> state_;
};

// A value of a document together with its key path, for reading and for
// building errors that point at it. Valid while its Document lives.
class Node {
 public:
  Node(const Document::State* doc, const Value* value, std::string path, std::string field = {})
      : doc_(doc), value_(value), path_(std::move(path)), field_(std::move(field)) {}

  Kind kind() const { return value_->kind; }
  const Value& value() const { return *value_; }
  Position position() const { return value_->pos; }
  const std::string& path() const { return path_; }
  // Notes the key `key` of this table as skipped (Document::skipped_keys).
  void skipped(std::string_view key) const;
  bool is_table() const { return kind() == Kind::Table; }
  bool is_array() const { return kind() == Kind::Array; }

  // Table entries in document order, and array elements.
  std::vector<std::pair<std::string_view, Node>> entries() const;
  std::vector<Node> elements() const;
  // Element i of an array read in place of the field `field` of a record.
  Node positional(size_t i, std::string_view field) const;

  // Typed reads; each refuses every other kind with an invalid-type error.
  Result<std::string> as_string() const;
  Result<bool> as_bool() const;
  Result<int64_t> as_i64() const;
  Result<uint64_t> as_u64() const;  // a negative integer is out of range
  Result<double> as_f64() const;    // an integer is converted
  Result<std::vector<std::string>> as_string_list() const;

  // "integer `5`", "string \"x\"", "table", ...
  std::string describe() const;

  Error invalid_type(std::string_view expected) const;
  Error invalid_value(std::string_view expected) const;
  Error out_of_range(std::string_view expected) const;
  Error invalid_length(size_t found, std::string_view expected) const;
  Error missing_field(std::string_view field) const;
  Error custom(std::string_view message) const;

 private:
  Error report(std::string_view message) const;

  const Document::State* doc_;
  const Value* value_;
  std::string path_;
  std::string field_;
};

// One field of a record: its key and how to read its value.
struct Field {
  std::string_view name;
  std::function<Status(const Node&)> read;
  bool required = true;
};

// Reads `node` as the record `record` ("S3ConfigWithBucket") whose fields are
// given in declared order:
//  - a table or inline table: entries in document order; a key is matched
//    exactly against the field names and read, other keys are skipped with
//    their values; the first failing read ends the reading; afterwards the
//    first required field not seen, in declared order, is a missing field.
//  - an array: element i is field i; when any field is required the array
//    needs an element for every field ("invalid length n, expected struct
//    <record> with N elements"); elements beyond the fields are ignored.
//  - any other kind: invalid type, expected "struct <record>".
Status read_struct(const Node& node, std::string_view record, std::span<const Field> fields);

// Text as a double-quoted literal (debug_fmt's quoting); the form in which
// messages quote input.
std::string quote(std::string_view text);

// Where the value written at byte `from` of a line ends: past the closing
// quote of a string (escapes skipped in a basic string), else at the next
// delimiter (`,`, `]`, `}`, a blank or a comment).
size_t written_value_end(std::string_view text, size_t from);

// A key as written in a path: bare when it only has A-Za-z0-9_-, else quoted.
std::string path_key(std::string_view key);

}  // namespace nusk::toml
