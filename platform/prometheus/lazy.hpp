#pragma once
// A process-wide value built on first access, for metric globals:
//
//   constinit Lazy<IntCounterVec> EVENTS{[] { return register_new<IntCounterVec>(...); }};
//   EVENTS->with_label_values({"split"}).inc();
//
// After initialisation an access is one acquire load. Concurrent first
// accesses run the initialiser once; the others wait for it. The value is
// never destroyed, so threads still running at exit may keep using it.

#include <atomic>
#include <memory>
#include <mutex>

namespace nusk::prometheus {

template <class T>
class Lazy {
 public:
  using Init = std::shared_ptr<T> (*)();
  constexpr explicit Lazy(Init init) : init_(init) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  T& get() const {
    T* p = ptr_.load(std::memory_order_acquire);
    return p ? *p : slow();
  }
  T& operator*() const { return get(); }
  T* operator->() const { return &get(); }
  // A shared handle to the value (initialising it if needed).
  std::shared_ptr<T> shared() const {
    get();
    return *holder_;
  }

 private:
  T& slow() const {
    std::call_once(once_, [this] {
      holder_ = new std::shared_ptr<T>(init_());
      ptr_.store(holder_->get(), std::memory_order_release);
    });
    return *ptr_.load(std::memory_order_acquire);
  }

  Init init_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<T>* holder_ = nullptr;
  mutable std::atomic<T*> ptr_{nullptr};
};

}  // namespace nusk::prometheus
