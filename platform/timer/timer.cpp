#include "platform/timer/timer.hpp"

#include <boost/asio/post.hpp>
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
  // io stays valid while `down` is false and the lock is held: run() stops
  // only after shutdown() has set `down`.
  if (earliest && io) asio::post(*io, [this] { turn(); });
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
    if (down) return;
    down = true;
    rest.swap(waiting);
    if (io) asio::post(*io, [ctx = io] { ctx->stop(); });
  }
  for (auto& [k, c] : rest) c(make_error_code(TimerErrc::shut_down));
}

void TimerState::run() {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  {
    std::lock_guard lock(mu);
    if (down) return;
    io = &ctx;
  }
  asio::post(ctx, [this] { turn(); });
  ctx.run();
  {
    std::lock_guard lock(mu);
    io = nullptr;
  }
  // Withdraw the wait on the time source, so that nothing refers to this
  // context once it is gone.
  if (arm_sig_) arm_sig_->emit(asio::cancellation_type::terminal);
  ++arm_gen_;
  work.reset();
  ctx.restart();
  ctx.run();
}

void TimerState::turn() {
  std::vector<Completion> due;
  std::optional<Instant> next;
  Instant now{};
  rt::MonoTime source_now{};
  {
    std::lock_guard lock(mu);
    if (down) return;
    // The source is read with the clock: a source that moves between two
    // separate readings would push the wait past the deadline.
    source_now = time->mono_now();
    now = clock->now();
    while (!waiting.empty() && waiting.begin()->first.first <= now) {
      due.push_back(std::move(waiting.begin()->second));
      waiting.erase(waiting.begin());
    }
    if (!waiting.empty()) next = waiting.begin()->first.first;
  }
  for (auto& c : due) c(ErrorCode());
  if (next == armed_) return;
  if (arm_sig_) arm_sig_->emit(asio::cancellation_type::terminal);  // its completion is stale
  arm_sig_.reset();
  armed_ = next;
  if (!next) return;
  uint64_t gen = ++arm_gen_;
  auto sig = std::make_shared<asio::cancellation_signal>();
  arm_sig_ = sig;
  // The clock may lag its source (a ratchet reads whole milliseconds), never
  // lead it: wait on the source for the clock's remaining distance, and look
  // again when that wait ends.
  rt::MonoTime at = source_now + (*next - now);
  time->wait_until(at, io->get_executor(), sig->slot(), [this, gen, sig](ErrorCode) {
    if (gen != arm_gen_) return;
    armed_.reset();
    arm_sig_.reset();
    turn();
  });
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

Timer::Timer(std::shared_ptr<const Clock> clock, rt::TimeRef time)
    : s_(std::make_shared<detail::TimerState>(std::move(clock), std::move(time))) {}

Timer::~Timer() { s_->shutdown(); }

TimerHandle Timer::shut_down_handle(std::shared_ptr<const Clock> clock) {
  Timer t(std::move(clock));
  return t.handle();
}

}  // namespace nusk::timer
