#pragma once
// Injectable wall and monotonic clocks. Production code takes the system
// clock; tests hand in a ManualClock and move it by hand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace nusk::meta::writer::common {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall() const = 0;
  virtual MonoTime mono() const = 0;

  // The process's real clocks.
  static std::shared_ptr<const Clock> system();
};

// A clock that moves only when told to; safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)),
                       MonoTime mono = MonoTime(std::chrono::hours(1)))
      : wall_ns_(wall.time_since_epoch().count()), mono_ns_(mono.time_since_epoch().count()) {}

  WallTime wall() const override { return WallTime(WallTime::duration(wall_ns_.load())); }
  MonoTime mono() const override { return MonoTime(MonoTime::duration(mono_ns_.load())); }

  // Moves both clocks forward by d.
  void advance(std::chrono::nanoseconds d) {
    wall_ns_ += std::chrono::duration_cast<WallTime::duration>(d).count();
    mono_ns_ += std::chrono::duration_cast<MonoTime::duration>(d).count();
  }
  void set_wall(WallTime t) { wall_ns_ = t.time_since_epoch().count(); }

 private:
  std::atomic<WallTime::rep> wall_ns_;
  std::atomic<MonoTime::rep> mono_ns_;
};

// Whole milliseconds since the Unix epoch; 0 for a time before the epoch.
uint64_t unix_ms(WallTime t);

// Seconds with fraction from `from` to `to`; 0 when `to` lies before `from`.
double elapsed_secs(WallTime from, WallTime to);

}  // namespace nusk::meta::writer::common
