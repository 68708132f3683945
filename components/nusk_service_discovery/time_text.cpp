/*
 * Renders durations and wall-clock instants as decimal seconds with integer arithmetic alone, so
 * no nanosecond is lost to rounding.
 */
#include "components/nusk_service_discovery/time_text.hpp"

#include <fmt/format.h>

namespace nusk::service_discovery {

std::string secs_text(Nanos d) {
  bool neg = d.count() < 0;
  // Adding 1 before negating keeps the most negative count from overflowing: -5 becomes 4, then 5.
  uint64_t ns = neg ? uint64_t(-(d.count() + 1)) + 1 : uint64_t(d.count());
  std::string out = fmt::format("{}{}", neg ? "-" : "", ns / 1'000'000'000);
  if (uint64_t frac = ns % 1'000'000'000) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "s";
}

std::string wall_text(WallTime t) {
  return secs_text(std::chrono::duration_cast<Nanos>(t.time_since_epoch()));
}

}  // namespace nusk::service_discovery
