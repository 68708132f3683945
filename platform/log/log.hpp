#pragma once
// Process-wide logger. Messages are formatted only when their level is enabled
// for their target, so a disabled line costs one filter check.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace nusk::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Whether a line of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);
// Writes one line (the layout is the logger's); no filter check.
void write(Level level, std::string_view target, std::string_view message);

}  // namespace nusk::log

#define NUSK_LOG(level, target, ...)                                             \
  do {                                                                           \
    if (::nusk::log::enabled(level, target))                                     \
      ::nusk::log::write(level, target, ::fmt::format(__VA_ARGS__));             \
  } while (0)
#define NUSK_ERROR(target, ...) NUSK_LOG(::nusk::log::Level::Error, target, __VA_ARGS__)
#define NUSK_WARN(target, ...) NUSK_LOG(::nusk::log::Level::Warn, target, __VA_ARGS__)
#define NUSK_INFO(target, ...) NUSK_LOG(::nusk::log::Level::Info, target, __VA_ARGS__)
#define NUSK_DEBUG(target, ...) NUSK_LOG(::nusk::log::Level::Debug, target, __VA_ARGS__)
#define NUSK_TRACE(target, ...) NUSK_LOG(::nusk::log::Level::Trace, target, __VA_ARGS__)
