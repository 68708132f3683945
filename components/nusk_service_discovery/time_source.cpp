#include "components/nusk_service_discovery/time_source.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nusk::service_discovery {

namespace {
class SystemTime final : public TimeSource {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep(Nanos d) const override {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
};
}  // namespace

std::shared_ptr<const TimeSource> TimeSource::system() {
  // One clock for the process that no handle owns: copies carry no count, so
  // neither the order of static destruction nor a copy destroyed twice can
  // free it.
  static const SystemTime clock;
  return std::shared_ptr<const TimeSource>(std::shared_ptr<const void>(), &clock);
}

std::string secs_text(Nanos d) {
  bool neg = d.count() < 0;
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
