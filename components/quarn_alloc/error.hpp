#pragma once
// The failure of an allocator-profiling operation.

#include <cstddef>
#include <expected>
#include <string>
#include <system_error>

namespace quarn_alloc::error {

class ProfError {
 public:
  enum class Kind { MemProfilingNotEnabled, IoError, JemallocError, PathEncodingError, PathWithNulError };

  static ProfError mem_profiling_not_enabled() { return ProfError(Kind::MemProfilingNotEnabled); }
  static ProfError io_error(std::error_code ec);
  static ProfError jemalloc_error(std::string text);
  // A dump path that is not valid UTF-8.
  static ProfError path_encoding_error(std::string path);
  // A dump path with a NUL byte at position nul_position.
  static ProfError path_with_nul_error(size_t nul_position, std::string path);

  Kind kind() const { return kind_; }
  std::error_code io_code() const { return io_; }
  const std::string& text() const { return text_; }

  // The display text, e.g. "mem-profiling was not enabled".
  std::string to_string() const;
  // The variant name, followed by the payload in parentheses where it has one.
  std::string debug() const;

  bool operator==(const ProfError&) const = default;

 private:
  explicit ProfError(Kind k) : kind_(k) {}
  Kind kind_;
  std::error_code io_;
  std::string text_;  // the jemalloc text or the path
  size_t nul_position_ = 0;
};

template <class T>
using ProfResult = std::expected<T, ProfError>;

// The detailed form of an I/O error: Os { code: 2, kind: NotFound, message: "..." }.
std::string io_error_debug(std::error_code ec);
// A text in double quotes with quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped.
std::string quoted_debug(std::string_view s);

}  // namespace quarn_alloc::error
