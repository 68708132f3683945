#include "platform/timer/timer.hpp"

#include <vector>

namespace nusk::timer {

namespace {

class TimerCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "timer"; }
  std::string message(int) const override { return "the timer has shut down"; }
};

}  // namespace

const boost::system::error_category& timer_category() {
  static const TimerCategory c;
  return c;
}

namespace detail {

TimerState::Key TimerState::add(Instant deadline, Completion c) {
  std::unique_lock lock(mu);
  Key key{deadline, next_id++};
  if (down) {
    lock.unlock();
    c(make_error_code(TimerErrc::shut_down));
    return key;
  }
  bool earliest = waiting.empty() || key < waiting.begin()->first;
  waiting.emplace(key, std::move(c));
  lock.unlock();
  if (earliest) cv.notify_one();
  return key;
}

void TimerState::cancel(Key key) {
  Completion c;
  {
    std::lock_guard lock(mu);
    auto it = waiting.find(key);
    if (it == waiting.end()) return;
    c = std::move(it->second);
    waiting.erase(it);
  }
  c(asio::error::operation_aborted);
}

void TimerState::shutdown() {
  std::map<Key, Completion> rest;
  {
    std::lock_guard lock(mu);
    down = true;
    rest.swap(waiting);
  }
  cv.notify_all();
  for (auto& [k, c] : rest) c(make_error_code(TimerErrc::shut_down));
}

void TimerState::run() {
  std::unique_lock lock(mu);
  std::vector<Completion> due;
  while (!down) {
    Instant now = clock->now();
    while (!waiting.empty() && waiting.begin()->first.first <= now) {
      due.push_back(std::move(waiting.begin()->second));
      waiting.erase(waiting.begin());
    }
    if (!due.empty()) {
      lock.unlock();
      for (auto& c : due) c(ErrorCode());
      due.clear();
      lock.lock();
      continue;
    }
    if (waiting.empty()) {
      cv.wait(lock);
    } else {
      // The clock may run behind the system's steady clock (a coarser tick),
      // never ahead of it, so this wait never ends early for the clock.
      cv.wait_for(lock, waiting.begin()->first.first - now);
    }
  }
}

}  // namespace detail

asio::awaitable<Status> TimerHandle::delay_until(Instant deadline) const {
  auto [ec] = co_await async_wait_until(deadline, asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return make_error(ec == asio::error::operation_aborted ? "the delay was canceled" : ec.message());
  co_return Status{};
}

asio::awaitable<Status> TimerHandle::delay_for(Duration d) const {
  co_return co_await delay_until(now() + d);
}

asio::awaitable<Result<Instant>> Interval::tick() {
  Instant deadline = next_;
  next_ += period_;
  auto st = co_await h_.delay_until(deadline);
  if (!st) co_return std::unexpected(st.error());
  co_return deadline;
}

Timer::Timer(std::shared_ptr<const Clock> clock)
    : s_(std::make_shared<detail::TimerState>(std::move(clock))) {}

Timer::~Timer() { s_->shutdown(); }

TimerHandle Timer::shut_down_handle(std::shared_ptr<const Clock> clock) {
  Timer t(std::move(clock));
  return t.handle();
}

}  // namespace nusk::timer
