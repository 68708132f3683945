#include "platform/runtime/time.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <set>

namespace nusk::rt {

awaitable<void> TimeSource::sleep_until(MonoTime deadline) const {
  auto [ec] = co_await async_wait_until(deadline, asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

awaitable<void> TimeSource::sleep_for(Duration d) const {
  // Read the clock first: the deadline must not be a temporary of the awaited
  // expression (see the coroutine rules in docs/conventions.md).
  MonoTime deadline = mono_now() + d;
  co_await sleep_until(deadline);
}

namespace {

class SystemTime final : public TimeSource {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(MonoTime deadline, Executor ex, asio::cancellation_slot slot,
                  Completion done) const override {
    // The timer lives until its completion has run; the slot is handed to the
    // timer's own operation, which supports per-operation cancellation.
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    auto& t = *timer;
    t.async_wait(asio::bind_cancellation_slot(
        slot, [timer = std::move(timer), done = std::move(done)](error_code ec) mutable { done(ec); }));
  }
};

}  // namespace

std::shared_ptr<const TimeSource> TimeSource::system() {
  // One source for the process that no handle owns: copies carry no count, so
  // neither the order of static destruction nor a copy destroyed twice can
  // free it. It is never destroyed either: threads that outlive main (the
  // timer thread) read it until the process is gone.
  static const SystemTime* const time = new SystemTime;
  return std::shared_ptr<const TimeSource>(std::shared_ptr<const void>(), time);
}

namespace detail {

// One per execution context that a manual wait completes on: it knows the
// manual sources with waits parked there, and destroys those waits when the
// context shuts down, the way the context's own timer service destroys its
// pending timer operations.
class ManualTimeParking final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ManualTimeParking(asio::execution_context& ctx) : service(ctx), ctx_(ctx) {}

  void add(std::weak_ptr<const ManualTime> time) {
    std::lock_guard lk(mu_);
    std::erase_if(sources_, [](const auto& w) { return w.expired(); });
    sources_.insert(std::move(time));
  }

 private:
  void shutdown() override {
    std::set<std::weak_ptr<const ManualTime>, std::owner_less<>> sources;
    {
      std::lock_guard lk(mu_);
      sources.swap(sources_);
    }
    for (const auto& weak : sources) {
      auto time = weak.lock();
      if (!time) continue;
      // Destroying a wait destroys the frame parked on it, whose destructors
      // may cancel other waits on this source: no lock is held here.
      std::vector<ManualTime::Waiter> parked = time->take_parked_on(ctx_);
      parked.clear();
    }
  }

  asio::execution_context& ctx_;
  std::mutex mu_;
  std::set<std::weak_ptr<const ManualTime>, std::owner_less<>> sources_;
};

asio::execution_context::id ManualTimeParking::id;

}  // namespace detail

ManualTime::ManualTime(WallTime wall, MonoTime mono) : wall_(wall), mono_(mono) {}

WallTime ManualTime::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

MonoTime ManualTime::mono_now() const {
  std::lock_guard lk(mu_);
  return mono_;
}

void ManualTime::release(Waiter w, error_code ec) {
  auto ex = w.ex;
  asio::post(ex, [done = std::move(w.done), ec]() mutable { done(ec); });
}

void ManualTime::wait_until(MonoTime deadline, Executor ex, asio::cancellation_slot slot,
                            Completion done) const {
  std::unique_lock lk(mu_);
  if (deadline <= mono_) {
    lk.unlock();
    release(Waiter{std::move(ex), std::move(done)}, {});
    return;
  }
  Key key{deadline, seq_++};
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  waiting_.emplace(key, Waiter{std::move(ex), std::move(done)});
  lk.unlock();
  if (std::weak_ptr<const ManualTime> weak = weak_from_this(); !weak.expired())
    asio::use_service<detail::ManualTimeParking>(ctx).add(std::move(weak));
  if (slot.is_connected()) {
    std::weak_ptr<const ManualTime> weak = weak_from_this();
    slot.assign([weak, key](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel(key);
    });
  }
}

void ManualTime::cancel(Key key) const {
  std::unique_lock lk(mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return;
  Waiter w = std::move(it->second);
  waiting_.erase(it);
  lk.unlock();
  release(std::move(w), asio::error::operation_aborted);
}

std::vector<ManualTime::Waiter> ManualTime::take_parked_on(const asio::execution_context& ctx) const {
  std::vector<Waiter> out;
  std::lock_guard lk(mu_);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (&asio::query(it->second.ex, asio::execution::context) == &ctx) {
      out.push_back(std::move(it->second));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void ManualTime::advance(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  MonoTime target;
  {
    std::lock_guard lk(mu_);
    target = mono_ + d;
  }
  for (;;) {
    std::unique_lock lk(mu_);
    auto it = waiting_.begin();
    if (it == waiting_.end() || it->first.first > target) {
      wall_ += target - mono_;
      mono_ = target;
      return;
    }
    // The clocks stand at this wait's deadline while it is released.
    wall_ += it->first.first - mono_;
    mono_ = it->first.first;
    Waiter w = std::move(it->second);
    waiting_.erase(it);
    lk.unlock();
    release(std::move(w), {});
  }
}

bool ManualTime::advance_to_next() {
  MonoTime next;
  {
    std::lock_guard lk(mu_);
    if (waiting_.empty()) return false;
    next = std::max(waiting_.begin()->first.first, mono_);
  }
  advance(next - mono_now());
  return true;
}

void ManualTime::set_wall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

size_t ManualTime::waiters() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

std::optional<MonoTime> ManualTime::next_deadline() const {
  std::lock_guard lk(mu_);
  if (waiting_.empty()) return std::nullopt;
  return waiting_.begin()->first.first;
}

}  // namespace nusk::rt
