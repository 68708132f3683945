/*
 * Starts POSIX threads and carries name, id and failure between each thread and its handle.
 * spawn() fills a shared packet, sends one reference through pthread_create's void* and keeps
 * another in the handle. thread_main copies name and id into thread-local storage, runs the work
 * and stores an escaping exception, which join() turns into an error.
 */
#include "platform/thread/thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>

namespace nusk::thread {

namespace {

// Starts at 1, leaving 0 to mean "no id yet" in Local and "no thread" in JoinHandle::id().
std::atomic<uint64_t> g_next_id{1};

struct Local {
  std::optional<std::string> name;
  uint64_t id = 0;
};

Local& local() {
  thread_local Local l;
  return l;
}

void set_os_name(const std::string& name) {
  // The kernel keeps at most 15 bytes; the full name lives in current_name().
  std::string shortened = name.substr(0, 15);
  // Longer names are rejected, not truncated, by this call, hence the cut: "pool::background" is
  // passed as "pool::backgroun".
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace

// name and id are set before the thread starts and stay unchanged, so the handle may read id
// meanwhile. failure is read only after pthread_join, so it needs no lock.
struct ThreadPacket {
  std::function<void()> work;
  std::optional<std::string> name;
  uint64_t id = 0;
  std::exception_ptr failure;
};

namespace {

void* thread_main(void* arg) {
  // The handle may be gone already (detached); the packet keeps itself alive.
  auto packet = std::move(*static_cast<std::shared_ptr<ThreadPacket>*>(arg));
  delete static_cast<std::shared_ptr<ThreadPacket>*>(arg);
  Local& l = local();
  l.id = packet->id;
  l.name = packet->name;
  if (l.name) set_os_name(*l.name);
  try {
    // Moved to a local so that the work's captures are destroyed on this thread before it ends,
    // not whenever the handle lets go of the packet.
    auto work = std::move(packet->work);
    work();
  } catch (...) {
    packet->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

JoinHandle::JoinHandle(JoinHandle&& o) noexcept : packet_(std::move(o.packet_)), native_(o.native_) {
  o.packet_.reset();
}

JoinHandle& JoinHandle::operator=(JoinHandle&& o) noexcept {
  if (this != &o) {
    // Gives up the thread held so far, which would otherwise be neither joined nor detached.
    detach();
    packet_ = std::move(o.packet_);
    native_ = o.native_;
    o.packet_.reset();
  }
  return *this;
}

JoinHandle::~JoinHandle() { detach(); }

void JoinHandle::detach() {
  if (!packet_) return;
  pthread_detach(static_cast<pthread_t>(native_));
  packet_.reset();
}

uint64_t JoinHandle::id() const { return packet_ ? packet_->id : 0; }

Status JoinHandle::join() {
  if (!packet_) return make_error("thread is not joinable");
  int rc = pthread_join(static_cast<pthread_t>(native_), nullptr);
  // Emptied before the returns below, so a second join() reports "not joinable" and the destructor
  // does not detach a joined thread.
  auto packet = std::move(packet_);
  packet_.reset();
  if (rc != 0) return make_error(std::string("pthread_join: ") + std::strerror(rc), std::errc{rc});
  if (packet->failure) {
    try {
      std::rethrow_exception(packet->failure);
    } catch (const std::exception& e) {
      return make_error(std::string("thread failed: ") + e.what());
    } catch (...) {
      return make_error("thread failed");
    }
  }
  return {};
}

Result<JoinHandle> Builder::spawn(std::function<void()> work) const {
  auto packet = std::make_shared<ThreadPacket>();
  packet->work = std::move(work);
  packet->name = name_;
  // The id is used up even if creation fails below, so ids can have gaps.
  packet->id = g_next_id.fetch_add(1, std::memory_order_relaxed);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Fails with EINVAL below the system's minimum, so a tiny NUSK_MIN_STACK makes spawn() return an
  // error.
  int rc = pthread_attr_setstacksize(&attr, stack_size_.value_or(default_stack_size()));
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return make_error(std::string("failed to set the thread stack size: ") + std::strerror(rc),
                      std::errc{rc});
  }
  auto* arg = new std::shared_ptr<ThreadPacket>(packet);
  pthread_t native;
  rc = pthread_create(&native, &attr, &thread_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return make_error(std::string("failed to spawn thread: ") + std::strerror(rc), std::errc{rc});
  }
  return JoinHandle(std::move(packet), static_cast<unsigned long>(native));
}

const std::optional<std::string>& current_name() { return local().name; }

void set_current_name(std::string name) {
  // Must precede the move, which leaves name unspecified.
  set_os_name(name);
  local().name = std::move(name);
}

uint64_t current_id() {
  Local& l = local();
  if (l.id == 0) l.id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  return l.id;
}

uint32_t current_kernel_tid() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

size_t default_stack_size() {
  static const size_t size = [] {
    size_t fallback = 2 * 1024 * 1024;
    const char* v = std::getenv("NUSK_MIN_STACK");
    if (!v) return fallback;
    std::string_view s(v);
    size_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole value must be digits: "2M" stops at the M and gives the fallback, as does a number
    // too large for size_t.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return fallback;
    return n;
  }();
  return size;
}

}  // namespace nusk::thread
