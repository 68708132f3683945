#pragma once
// The error value of every fallible operation: a message, an optional numeric
// code (a server error code, a gRPC status, ...) and the chain of causes that
// lies under it, outermost first.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nusk {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int64_t code = 0) : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  // Causes from the one directly under this error down to the root cause.
  const std::vector<std::string>& causes() const { return causes_; }
  int64_t code() const { return code_; }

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
  int64_t code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> make_error(std::string message, int64_t code = 0) {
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
