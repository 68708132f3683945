#pragma once
// Named threads with an optional stack size, and what a thread knows about
// itself: its name, a process-unique id that is never reused, and the kernel's
// id of the thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace nusk::thread {

// The state shared by a running thread and its handle.
struct ThreadPacket;

// Handle of a thread started by Builder. Dropping it detaches the thread.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept;
  JoinHandle& operator=(JoinHandle&&) noexcept;
  ~JoinHandle();

  bool joinable() const { return packet_ != nullptr; }
  // Waits for the thread to end. Fails when its work ended by an exception.
  Status join();
  // The process-unique id of the thread (see current_id()).
  uint64_t id() const;
  void detach();

 private:
  friend class Builder;
  explicit JoinHandle(std::shared_ptr<ThreadPacket> p, unsigned long native)
      : packet_(std::move(p)), native_(native) {}
  std::shared_ptr<ThreadPacket> packet_;
  unsigned long native_ = 0;
};

class Builder {
 public:
  Builder& name(std::string n) {
    name_ = std::move(n);
    return *this;
  }
  // Without a stack size, default_stack_size() applies.
  Builder& stack_size(size_t bytes) {
    stack_size_ = bytes;
    return *this;
  }
  const std::optional<std::string>& get_name() const { return name_; }

  // Starts the thread; fails with the system's error when it cannot be created.
  Result<JoinHandle> spawn(std::function<void()> work) const;

 private:
  std::optional<std::string> name_;
  std::optional<size_t> stack_size_;
};

// The calling thread's name: the one given to its Builder (or set with
// set_current_name); nothing for any other thread, the main thread included.
const std::optional<std::string>& current_name();
// Names the calling thread (used by threads not started through Builder).
void set_current_name(std::string name);
// Process-unique id of the calling thread, handed out on first use; ids are
// never reused.
uint64_t current_id();
// The kernel's 32-bit id of the calling thread.
uint32_t current_kernel_tid();
bool is_main_thread();
// The stack size of threads started without one: NUSK_MIN_STACK when it holds
// a decimal number of bytes, otherwise 2 MiB. The variable is read once.
size_t default_stack_size();

}  // namespace nusk::thread
