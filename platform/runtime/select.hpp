#pragma once
// Waiting for the first of several events without losing an item. Each source
// offers is_ready() (its next take would not wait) and async_wait_ready(token)
// (completes once it is ready, taking nothing). select() returns the index of
// a ready source; the caller then takes from that source without waiting
// (try_recv, tick, ...). Because the waits take nothing, the sources that
// lose keep their items. Sources are queue, one-shot and broadcast receivers,
// intervals, and Sleep.

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <numeric>
#include <optional>
#include <random>
#include <tuple>

#include "platform/runtime/detail/wait_list.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::rt {

enum class SelectOrder {
  Random,   // among ready sources, each has the same chance
  InOrder,  // the first ready source in argument order wins
};

// A deadline as a select source.
class Sleep {
 public:
  Sleep(TimeRef time, Duration d) : time_(std::move(time)), deadline_(time_->mono_now() + d) {}
  bool is_ready() const { return time_->mono_now() >= deadline_; }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return time_->async_wait_until(deadline_, std::forward<Token>(token));
  }

 private:
  TimeRef time_;
  MonoTime deadline_;
};

namespace detail {
inline std::minstd_rand& select_rng() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng;
}

template <class... S, size_t... I>
int first_ready(const std::array<size_t, sizeof...(S)>& order, std::tuple<S&...>& srcs,
                std::index_sequence<I...>) {
  std::array<bool, sizeof...(S)> ready{std::get<I>(srcs).is_ready()...};
  for (size_t k : order)
    if (ready[k]) return int(k);
  return -1;
}

// Completes `handler` when the first of N waits completes and cancels the
// rest. Every completion runs on `ex`, the waiting coroutine's executor, so
// the signals are only used there.
template <size_t N, class Handler>
struct AnyWait {
  AnyWait(Handler&& h, Executor e) : handler(std::move(h)), ex(std::move(e)) {}
  std::optional<Handler> handler;
  Executor ex;
  std::array<asio::cancellation_signal, N> sigs;

  void cancel_all(size_t except) {
    for (size_t j = 0; j < N; ++j)
      if (j != except) sigs[j].emit(asio::cancellation_type::terminal);
  }
  void done(size_t i, error_code ec) {
    if (!handler) return;
    auto h = std::move(*handler);
    handler.reset();
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    cancel_all(i);
    // Every wait completes through a handler posted to `ex` (never inline in
    // the initiation or in the waker), so this already runs on the waiting
    // coroutine's executor: resuming it here spares a second trip through
    // the executor's queue.
    std::move(h)(ec);
  }
};

template <class St, class Src>
void start_wait(const std::shared_ptr<St>& st, size_t k, Src& src) {
  src.async_wait_ready(asio::bind_cancellation_slot(
      st->sigs[k].slot(), asio::bind_executor(st->ex, [st, k](error_code ec) { st->done(k, ec); })));
}

template <class... S, size_t... I>
auto wait_any(Executor ex, std::index_sequence<I...>, S&... sources) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&sources...](auto handler, Executor ex) {
        constexpr size_t N = sizeof...(S);
        using St = AnyWait<N, decltype(handler)>;
        auto outer = asio::get_associated_cancellation_slot(handler);
        auto st = std::make_shared<St>(std::move(handler), ex);
        if (outer.is_connected()) {
          outer.assign([w = std::weak_ptr<St>(st)](asio::cancellation_type) {
            if (auto s = w.lock()) s->cancel_all(N);
          });
        }
        (start_wait(st, I, sources), ...);
      },
      asio::use_awaitable, std::move(ex));
}
}  // namespace detail

// What select() would return at once: the index of a ready source chosen as
// select() chooses, or nullopt when none is ready (select() would wait).
// A loop that usually finds a source ready calls this first and spares the
// coroutine of select() on that path.
template <class... S>
std::optional<size_t> ready_index(SelectOrder order, S&... sources) {
  static_assert(sizeof...(S) >= 1);
  std::array<size_t, sizeof...(S)> idx;
  std::iota(idx.begin(), idx.end(), 0);
  if (order == SelectOrder::Random) std::shuffle(idx.begin(), idx.end(), detail::select_rng());
  std::tuple<S&...> srcs(sources...);
  int k = detail::first_ready(idx, srcs, std::index_sequence_for<S...>{});
  if (k < 0) return std::nullopt;
  return size_t(k);
}

template <class... S>
awaitable<size_t> select(SelectOrder order, S&... sources) {
  static_assert(sizeof...(S) >= 1);
  for (;;) {
    if (std::optional<size_t> k = ready_index(order, sources...)) co_return *k;
    // None is ready: wait for the first to become ready; the others' waits
    // are cancelled, which takes nothing from them.
    co_await detail::wait_any(co_await asio::this_coro::executor, std::index_sequence_for<S...>{},
                              sources...);
  }
}

template <class... S>
awaitable<size_t> select(S&... sources) {
  return select(SelectOrder::Random, sources...);
}

}  // namespace nusk::rt
