#pragma once
// Test helpers: a time source that runs faster than real time (and whose
// wall clock can jump), and the capture of log lines.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "components/nusk_service_discovery/time_source.hpp"
#include "platform/log/log.hpp"

namespace nusk::service_discovery::testing {

// Time that passes `factor` times faster than real time: a pause of 1 s takes
// 1 s / factor. The wall clock can also be moved by hand.
class FastTime final : public TimeSource {
 public:
  explicit FastTime(int64_t factor) : factor_(factor) {}

  WallTime wall_now() const override {
    return wall0_ + std::chrono::duration_cast<WallTime::duration>(elapsed() + Nanos(wall_shift_.load()));
  }
  MonoTime mono_now() const override { return mono0_ + elapsed(); }
  boost::asio::awaitable<void> sleep(Nanos d) const override {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, factor_ ? d / factor_ : d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  // Moves the wall clock (only) by `d`.
  void shift_wall(Nanos d) { wall_shift_ += d.count(); }

 private:
  Nanos elapsed() const { return (std::chrono::steady_clock::now() - mono0_) * factor_; }

  int64_t factor_;
  MonoTime mono0_ = std::chrono::steady_clock::now();
  WallTime wall0_ = std::chrono::system_clock::now();
  std::atomic<int64_t> wall_shift_{0};
};

// The log lines written for the life of the object (the log's own capture,
// so nothing reaches standard error meanwhile).
class LogCapture {
 public:
  // The messages so far, one a line.
  std::string text() const {
    std::string out;
    for (const auto& m : sink_.messages()) out += m + "\n";
    return out;
  }
  bool has(const std::string& piece) const { return sink_.contains(piece); }

 private:
  log::CaptureSink sink_;
};

}  // namespace nusk::service_discovery::testing
