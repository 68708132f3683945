#pragma once
// The process runtime: N single-threaded io_contexts, one thread each, with a
// round-robin choice of context for new connections and background tasks, and
// a bounded thread pool for blocking work. Everything that runs on an io
// thread must not block; blocking calls go through spawn_blocking.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/base/error.hpp"

namespace nusk::rt {

namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;

// The processors the process may run on: its CPU affinity set (at least 1).
size_t available_processors();

struct RuntimeOptions {
  // 0: one io thread per available processor.
  size_t threads = 0;
  // 0: as many pool threads as io threads.
  size_t blocking_threads = 0;
  // Starts one of the runtime's threads; empty: std::thread. Tests put a
  // failing one here.
  std::function<std::thread(std::function<void()>)> start_thread;
};

class Runtime {
 public:
  // A thread that cannot be started ends the construction with its
  // std::system_error, after the threads already started have been stopped
  // and joined.
  explicit Runtime(RuntimeOptions options);
  explicit Runtime(size_t threads = 0, size_t blocking_threads = 0)
      : Runtime(RuntimeOptions{threads, blocking_threads, {}}) {}
  // The same as a result: the error says why the runtime could not be built.
  static Result<std::unique_ptr<Runtime>> build(RuntimeOptions options = {});
  // Calls shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  size_t size() const { return contexts_.size(); }
  // The next io executor in round-robin order.
  Executor executor();
  Executor executor(size_t i);
  asio::io_context& context(size_t i);
  asio::thread_pool& blocking_pool();

  // Runs `task` on the next io executor and blocks the calling thread (which
  // must not be one of the io threads) until it ends; rethrows its exception.
  template <class T>
  T block_on(awaitable<T> task);

  // Stops the io threads and the pool and joins them, then destroys the
  // coroutine frames still suspended on the contexts, in rounds over all of
  // them, before any context is freed (a frame destroyed on one context may
  // post to another). Idempotent.
  void shutdown();

  // The first live runtime of the process (the one spawn() without an
  // executor uses), or nullptr.
  static Runtime* global();

 private:
  class Context;
  class Pool;

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Pool> pool_;
  // The pool's threads are started here and attach to it, so that a failed
  // start can still stop and join the ones before it.
  std::vector<std::thread> pool_threads_;
  std::atomic<size_t> next_{0};
  bool down_ = false;
};

namespace detail {
// What a coroutine run on another thread ended with, handed to the caller as
// a value. asio's co_spawn keeps a copy of the exception its coroutine ended
// with in the spawned frame, which ends on the coroutine's thread only after
// the completion has gone to the caller: that copy can be the last, and the
// exception then be destroyed there while or after the caller reads it. The
// reference count that orders the two lives inside libstdc++, out of
// ThreadSanitizer's sight, which reports the pair as a race. Caught inside
// the coroutine and moved along with the completion, the exception leaves
// its thread with no reference behind: the caller's side releases it last,
// after a hand-off (the post to the caller) that every tool sees.
template <class R>
struct Outcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};

// Runs the coroutine `fn()` to its end; what it threw (also before its first
// suspension) becomes the outcome's error.
template <class R, class F>
awaitable<Outcome<R>> outcome_of(F fn) {
  Outcome<R> out;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await fn();
    } else {
      out.value.emplace(co_await fn());
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return std::move(out);
}

// The caller's side: the value, or the exception thrown again.
template <class R>
R unwrap(Outcome<R>&& out) {
  if (out.error) std::rethrow_exception(std::move(out.error));
  if constexpr (!std::is_void_v<R>) return std::move(*out.value);
}

// What a hop to another executor shares between the caller's side and the
// target's. `signal` and `running` are used on the target only.
struct Hop {
  asio::cancellation_signal signal;
  bool running = false;
};

template <class R>
using HopSignature = void(std::exception_ptr, Outcome<R>);

// Completes on the target: resumes the caller on its own executor, and ends
// the shared state back on the (single-threaded) target, after the spawned
// coroutine is gone. `e` is asio's own (set only when the spawn itself
// failed); the coroutine's exception travels, moved, in `out`.
template <class R, class Target, class Handler>
struct HopCompletion {
  std::shared_ptr<Hop> hop;
  Target target;
  Handler handler;

  void operator()(std::exception_ptr e, Outcome<R> out) {
    auto ex = asio::get_associated_executor(handler);
    auto back = [hop = std::move(hop), target = std::move(target), handler = std::move(handler),
                 e = std::move(e), out = std::move(out)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(e), std::move(out));
      asio::post(target, [hop = std::move(hop)] {});
    };
    asio::post(ex, std::move(back));
  }
};
}  // namespace detail

// Runs the coroutine `fn()` on the single-threaded executor `target` (an io
// executor or a strand) and resumes the caller on its own executor with the
// result or the exception. The caller's cancellation reaches `fn` as a
// request posted to `target`: asio's own forwarding through co_spawn keeps a
// raw pointer into the caller's cancellation slot, which the caller frees
// when it resumes first. A request that arrives before `fn` started or after
// it ended is dropped, because there it would escape on the target's thread.
template <class Target, class F>
awaitable<typename std::invoke_result_t<F&>::value_type> run_on(Target target, F fn) {
  using R = typename std::invoke_result_t<F&>::value_type;
  auto hop = std::make_shared<detail::Hop>();
  auto body = [hop, fn = std::move(fn)]() mutable -> awaitable<detail::Outcome<R>> {
    struct Running {
      detail::Hop& h;
      explicit Running(detail::Hop& x) : h(x) { h.running = true; }
      ~Running() { h.running = false; }
    } running(*hop);
    co_return co_await detail::outcome_of<R>(std::move(fn));
  };
  auto init = [target, hop](auto handler, auto body) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([target, hop](asio::cancellation_type type) {
        asio::post(target, [hop, type] {
          if (hop->running) hop->signal.emit(type);
        });
      });
    }
    using Completion = detail::HopCompletion<R, Target, decltype(handler)>;
    asio::co_spawn(
        target, std::move(body),
        asio::bind_cancellation_slot(hop->signal.slot(), Completion{hop, target, std::move(handler)}));
  };
  co_return detail::unwrap(
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::HopSignature<R>>(
          std::move(init), asio::use_awaitable, std::move(body)));
}

// Runs `fn` on `pool` and resumes the caller on its own executor with the
// result (or the exception `fn` threw). The caller's cancellation does not
// follow: a blocking call cannot stop half-way, and forwarded into a
// multi-threaded pool it would race the call's own thread (or, arriving
// before the call starts, escape there). The caller sees its cancellation at
// its next wait.
template <class F>
awaitable<std::invoke_result_t<F>> spawn_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto body = [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); };
  co_return detail::unwrap(
      co_await asio::co_spawn(pool, detail::outcome_of<R>(std::move(body)),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable)));
}

// The same on the global runtime's pool.
template <class F>
awaitable<std::invoke_result_t<F>> spawn_blocking(F fn) {
  return spawn_blocking(Runtime::global()->blocking_pool(), std::move(fn));
}

template <class T>
T Runtime::block_on(awaitable<T> task) {
  std::promise<detail::Outcome<T>> done;
  auto fut = done.get_future();
  auto body = [task = std::move(task)]() mutable { return std::move(task); };
  asio::co_spawn(executor(), detail::outcome_of<T>(std::move(body)),
                 [&done](std::exception_ptr e, detail::Outcome<T> out) {
                   if (e)
                     done.set_exception(std::move(e));
                   else
                     done.set_value(std::move(out));
                 });
  return detail::unwrap(fut.get());
}

}  // namespace nusk::rt
