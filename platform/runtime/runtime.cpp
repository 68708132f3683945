#include "platform/runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <mutex>
#include <string>

#include "platform/log/log.hpp"

namespace nusk::rt {

// The contexts' shutdown is exposed so that every context can drop its
// pending handlers before the first one is freed.
class Runtime::Context : public asio::io_context {
 public:
  Context() : asio::io_context(1) {}
  void drop_pending() { shutdown(); }
};

// Created without threads of its own: the runtime's threads attach to it.
class Runtime::Pool : public asio::thread_pool {
 public:
  Pool() : asio::thread_pool(0) {}
  void drop_pending() { shutdown(); }
};

namespace {
std::mutex g_mu;
Runtime* g_runtime = nullptr;
}  // namespace

size_t available_processors() {
  // The processors this process may run on (taskset, a container's cpuset),
  // not every processor the machine has: threads beyond them only queue.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(RuntimeOptions o) {
  size_t threads = o.threads ? o.threads : available_processors();
  size_t blocking_threads = o.blocking_threads ? o.blocking_threads : threads;
  auto start = o.start_thread ? std::move(o.start_thread)
                              : [](std::function<void()> body) { return std::thread(std::move(body)); };
  for (size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  pool_ = std::make_unique<Pool>();
  try {
    for (size_t i = 0; i < threads; ++i) {
      threads_.push_back(start([this, i] {
        std::string name = "nusk-io-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        // The lines of one round of handlers leave together, behind them.
        Context* ctx = contexts_[i].get();
        log::set_thread_flush_scheduler([ctx](log::Flush f) { asio::post(*ctx, std::move(f)); });
        contexts_[i]->run();
        log::set_thread_flush_scheduler({});
        log::flush();
      }));
    }
    for (size_t i = 0; i < blocking_threads; ++i) pool_threads_.push_back(start([this] { pool_->attach(); }));
  } catch (...) {
    // Joinable threads must not be destroyed: stop and join what started.
    shutdown();
    throw;
  }
  std::lock_guard lock(g_mu);
  if (!g_runtime) g_runtime = this;
}

Result<std::unique_ptr<Runtime>> Runtime::build(RuntimeOptions options) {
  try {
    return std::make_unique<Runtime>(std::move(options));
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

Runtime::~Runtime() {
  shutdown();
  std::lock_guard lock(g_mu);
  if (g_runtime == this) g_runtime = nullptr;
}

Executor Runtime::executor() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return contexts_[i % contexts_.size()]->get_executor();
}

Executor Runtime::executor(size_t i) { return contexts_[i % contexts_.size()]->get_executor(); }
asio::io_context& Runtime::context(size_t i) { return *contexts_[i % contexts_.size()]; }
asio::thread_pool& Runtime::blocking_pool() { return *pool_; }

void Runtime::shutdown() {
  if (down_) return;
  down_ = true;
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_->stop();
  for (auto& t : pool_threads_) t.join();
  pool_threads_.clear();
  // Destroying a suspended frame can post further handlers (to any context):
  // a few rounds over all of them drain those chains.
  for (int round = 0; round < 4; ++round) {
    for (auto& c : contexts_) c->drop_pending();
    pool_->drop_pending();
  }
}

Runtime* Runtime::global() {
  std::lock_guard lock(g_mu);
  return g_runtime;
}

}  // namespace nusk::rt
