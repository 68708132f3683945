/*
 * Converts clock readings to milliseconds and to seconds by way of whole nanoseconds, giving 0 for
 * times before the epoch or out of order.
 */
#include "src/meta/writer/common/wall_time.hpp"

namespace nusk::meta::writer::common {

uint64_t unix_ms(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return 0;
  auto u = static_cast<uint64_t>(ns);
  // Rounds down: 1'999'999 ns give 1 ms.
  return (u / 1'000'000'000) * 1000 + (u % 1'000'000'000) / 1'000'000;
}

double elapsed_secs(WallTime from, WallTime to) {
  if (to <= from) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace nusk::meta::writer::common
