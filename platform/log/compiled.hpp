#pragma once
// Lines whose format is compiled with the program (FMT_COMPILE): writing one
// parses no format text. For the few lines written per request or per commit
// on the busiest paths; the text is the one the runtime form gives, and the
// line is filtered, gathered and captured like every other.

#include <fmt/compile.h>

#include "platform/log/log.hpp"

namespace nusk::log {

template <class S, class... T>
void write_compiled(Level level, std::string_view target, const S& format, const T&... args) {
  detail::LineBuffer line(level, target);
  if (fmt::memory_buffer* buf = line.get()) {
    fmt::format_to(fmt::appender(*buf), format, args...);
    line.finish();
    return;
  }
  // Formatted through the same output type as above, so that a formatter
  // written for fmt's usual context serves both.
  fmt::memory_buffer text;
  fmt::format_to(fmt::appender(text), format, args...);
  write(level, target, std::string_view(text.data(), text.size()));
}

}  // namespace nusk::log

// `format` must be a string literal.
#define NUSK_LOG_COMPILED(level, target, format, ...)                                             \
  do {                                                                                            \
    if (::nusk::log::enabled(level, target))                                                      \
      ::nusk::log::write_compiled(level, target, FMT_COMPILE(format) __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define NUSK_INFO_COMPILED(target, format, ...) \
  NUSK_LOG_COMPILED(::nusk::log::Level::Info, target, format __VA_OPT__(, ) __VA_ARGS__)
