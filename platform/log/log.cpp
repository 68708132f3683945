// Interim implementation: everything at info and above goes to standard error.
#include "platform/log/log.hpp"

#include <cstdio>

namespace nusk::log {

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level, std::string_view target, std::string_view message) {
  std::fprintf(stderr, "[%.*s] %.*s\n", int(target.size()), target.data(), int(message.size()),
               message.data());
}

}  // namespace nusk::log
