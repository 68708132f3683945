#pragma once
// Clocks and pauses of the election and discovery code, injectable so that
// tests run lease periods and expiries in milliseconds.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace nusk::service_discovery {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;
  // Pauses the calling coroutine for `d` on the monotonic clock; a cancelled
  // pause throws operation_aborted like any other wait.
  virtual boost::asio::awaitable<void> sleep(Nanos d) const = 0;

  // The process's real clocks and timers.
  static std::shared_ptr<const TimeSource> system();
};

// A duration as seconds with the fraction's trailing zeros dropped, followed
// by "s": 3.333333333s, 1.25s, 10s.
std::string secs_text(Nanos d);
// A wall-clock time as seconds and nanoseconds since the Unix epoch, in the
// same form: 1700000000.5s.
std::string wall_text(WallTime t);

}  // namespace nusk::service_discovery
