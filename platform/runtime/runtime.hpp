#pragma once
// The process runtime: N single-threaded io_contexts, one thread each, with a
// round-robin choice of context for new connections and background tasks, and
// a bounded thread pool for blocking work. Everything that runs on an io
// thread must not block; blocking calls go through spawn_blocking.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/base/error.hpp"

namespace nusk::rt {

namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;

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

// Runs `fn` on `pool` and resumes the caller on its own executor with the
// result (or the exception `fn` threw).
template <class F>
awaitable<std::invoke_result_t<F>> spawn_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto body = [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(pool, std::move(body), asio::use_awaitable);
}

// The same on the global runtime's pool.
template <class F>
awaitable<std::invoke_result_t<F>> spawn_blocking(F fn) {
  return spawn_blocking(Runtime::global()->blocking_pool(), std::move(fn));
}

template <class T>
T Runtime::block_on(awaitable<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(executor(), std::move(task), [&done](std::exception_ptr e) {
      if (e)
        done.set_exception(e);
      else
        done.set_value();
    });
  } else {
    asio::co_spawn(executor(), std::move(task), [&done](std::exception_ptr e, T v) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(v));
    });
  }
  return fut.get();
}

}  // namespace nusk::rt
