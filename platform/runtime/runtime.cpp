#include "platform/runtime/runtime.hpp"

#include <pthread.h>

#include <mutex>
#include <string>

namespace nusk::rt {

// The contexts' shutdown is exposed so that every context can drop its
// pending handlers before the first one is freed.
class Runtime::Context : public asio::io_context {
 public:
  Context() : asio::io_context(1) {}
  void drop_pending() { shutdown(); }
};

class Runtime::Pool : public asio::thread_pool {
 public:
  explicit Pool(size_t n) : asio::thread_pool(n) {}
  void drop_pending() { shutdown(); }
};

namespace {
std::mutex g_mu;
Runtime* g_runtime = nullptr;
}  // namespace

Runtime::Runtime(size_t threads, size_t blocking_threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (blocking_threads == 0) blocking_threads = threads;
  for (size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      std::string name = "nusk-io-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      contexts_[i]->run();
    });
  }
  pool_ = std::make_unique<Pool>(blocking_threads);
  std::lock_guard lock(g_mu);
  if (!g_runtime) g_runtime = this;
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
  pool_->join();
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
