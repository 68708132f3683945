#pragma once
// The error value of every fallible operation: a message, an optional code
// (its source and number: an errno value, a database server's error, ...)
// and the chain of causes that lies under it, outermost first.
//
// A code is typed: each source is an ErrorCategory, and an enum that names
// the codes of one source (std::errc for errno values, mysql::Errc, ...)
// declares its category through ErrCodeEnum, so that a branch reads
// `err.code() == mysql::Errc::duplicate_entry`. A code built from a bare
// number has no category; comparing a code with a number compares the
// number alone (the form of older callers).

#include <concepts>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace nusk {

// The source of a code. One constant object per source, told apart by its
// address; the name shows in test output ("os:2").
class ErrorCategory {
 public:
  explicit constexpr ErrorCategory(std::string_view name) : name_(name) {}
  ErrorCategory(const ErrorCategory&) = delete;
  ErrorCategory& operator=(const ErrorCategory&) = delete;
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// errno values, named by std::errc.
inline constexpr ErrorCategory kOsErrors{"os"};

// Specialised for an enum whose values are the codes of one category, with
// `static constexpr const ErrorCategory* category`.
template <class E>
struct ErrCodeEnum {};
template <>
struct ErrCodeEnum<std::errc> {
  static constexpr const ErrorCategory* category = &kOsErrors;
};

template <class E>
concept ErrorCodeEnumType = std::is_enum_v<E> && requires {
  { ErrCodeEnum<E>::category } -> std::convertible_to<const ErrorCategory*>;
};

class ErrCode {
 public:
  // No code.
  constexpr ErrCode() = default;
  constexpr ErrCode(const ErrorCategory& category, int64_t value) : category_(&category), value_(value) {}
  template <ErrorCodeEnumType E>
  constexpr ErrCode(E e) : category_(ErrCodeEnum<E>::category), value_(static_cast<int64_t>(e)) {}
  // A number whose source is not named.
  static constexpr ErrCode uncategorized(int64_t value) {
    ErrCode c;
    c.value_ = value;
    return c;
  }

  // Null for no code and for a bare number.
  constexpr const ErrorCategory* category() const { return category_; }
  constexpr int64_t value() const { return value_; }
  explicit constexpr operator int64_t() const { return value_; }

  friend constexpr bool operator==(const ErrCode&, const ErrCode&) = default;
  template <ErrorCodeEnumType E>
  friend constexpr bool operator==(const ErrCode& c, E e) {
    return c == ErrCode(e);
  }
  // The number alone, whatever the source.
  friend constexpr bool operator==(const ErrCode& c, int64_t value) { return c.value_ == value; }

 private:
  const ErrorCategory* category_ = nullptr;
  int64_t value_ = 0;
};

// "os:2"; a code without category as its number.
std::ostream& operator<<(std::ostream& os, const ErrCode& code);

class Error {
 public:
  Error() = default;
  // A bare number as the code: no category.
  explicit Error(std::string message, int64_t code = 0)
      : message_(std::move(message)), code_(ErrCode::uncategorized(code)) {}
  explicit Error(std::string message, ErrCode code) : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  // Causes from the one directly under this error down to the root cause.
  const std::vector<std::string>& causes() const { return causes_; }
  ErrCode code() const { return code_; }

  // Wraps this error under a new outer message: the old message becomes the
  // first cause. The code is kept so callers can still branch on it.
  Error context(std::string outer) const& {
    Error e = *this;
    return std::move(e).context(std::move(outer));
  }
  Error context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
  }

  // "msg", then for causes a blank line, "Caused by:" and the causes: a single
  // cause indented by four blanks, several numbered from 0 in five columns.
  std::string report() const;

  // The message followed by ": cause" for every cause, on one line.
  std::string chain() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrCode code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> make_error(std::string message, int64_t code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> make_error(std::string message, ErrCode code) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace nusk

// Propagation helpers (GNU statement expressions). NUSK_TRY yields the value of
// a Result or returns its error from the enclosing function; NUSK_CO_TRY does
// the same from a coroutine for a Result already in hand. g++ 12 cannot compile
// a co_await inside them: for an awaited Result use NUSK_CO_AWAIT_TRY and
// NUSK_CO_AWAIT_CHECK (platform/base/co_try.hpp).
#define NUSK_TRY(expr)                                                        \
  ({                                                                          \
    auto&& nusk_try_r_ = (expr);                                              \
    if (!nusk_try_r_) return std::unexpected(std::move(nusk_try_r_).error()); \
    std::move(nusk_try_r_).value();                                           \
  })
#define NUSK_CO_TRY(expr)                                                        \
  ({                                                                             \
    auto&& nusk_try_r_ = (expr);                                                 \
    if (!nusk_try_r_) co_return std::unexpected(std::move(nusk_try_r_).error()); \
    std::move(nusk_try_r_).value();                                              \
  })
