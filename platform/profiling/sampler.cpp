/*
 * Samples call stacks on SIGPROF and counts equal ones. The handler claims a slot in a fixed
 * array, fills it and marks it full; the collector thread empties full slots into the report's map
 * about every 20 ms, so the handler itself stays away from the map. A slot goes from empty to
 * writing to full and back, and this state hands its other fields from one thread to the other.
 * start() prepares slots and blocked ranges before it arms the timer; stop() disarms the timer and
 * joins the collector before the last drain.
 */
#include "platform/profiling/sampler.hpp"

#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace nusk::profiling {

namespace {

constexpr size_t kMaxFrames = 64;
constexpr size_t kSlots = 4096;
constexpr size_t kMaxRanges = 64;

enum SlotState : uint32_t { kEmpty = 0, kWriting = 1, kFull = 2 };

struct Slot {
  std::atomic<uint32_t> state{kEmpty};
  int32_t tid = 0;
  uint32_t depth = 0;
  char name[16] = {};
  void* frames[kMaxFrames];
};

struct Range {
  uintptr_t lo, hi;
};

// Process-wide, never freed: a signal may still be in flight on another
// thread while a sampler stops.
Slot g_slots[kSlots];
std::atomic<uint64_t> g_next{0};
std::atomic<uint64_t> g_dropped{0};
// Gates the handler, while g_running reserves the whole process-wide state from start() until the
// end of stop().
std::atomic<bool> g_active{false};
Range g_block[kMaxRanges];
std::atomic<size_t> g_block_count{0};
std::atomic<bool> g_running{false};

uintptr_t interrupted_pc(void* uc) {
#if defined(__x86_64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(uc)->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void on_sigprof(int, siginfo_t*, void* uc) {
  if (!g_active.load(std::memory_order_acquire)) return;
  // The handler interrupts code that may be about to read errno, so each way out below restores
  // it.
  int saved = errno;
  uintptr_t pc = interrupted_pc(uc);
  size_t nb = g_block_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < nb; ++i)
    if (pc >= g_block[i].lo && pc < g_block[i].hi) {
      errno = saved;
      return;
    }
  // The counter hands out slots round robin: with 4096 slots, sample 4097 reuses the slot of
  // sample 1.
  Slot& s = g_slots[g_next.fetch_add(1, std::memory_order_relaxed) % kSlots];
  uint32_t expected = kEmpty;
  // A slot the collector has not emptied yet is left as it is, and the new sample is counted as
  // dropped.
  if (!s.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    errno = saved;
    return;
  }
  // Four spare entries leave room for the handler's own frames ahead of the 64 that are kept.
  void* raw[kMaxFrames + 4];
  int n = backtrace(raw, static_cast<int>(kMaxFrames + 4));
  // Skip this handler and the signal trampoline: the frames from the
  // interrupted address on are the thread's own.
  int from = -1;
  for (int i = 0; i < n; ++i)
    if (reinterpret_cast<uintptr_t>(raw[i]) == pc) {
      from = i;
      break;
    }
  uint32_t depth = 0;
  // The unwinder did not report the interrupted address. It is then stored first and two leading
  // frames are skipped: with n = 10 the sample holds pc and raw[2] to raw[9], nine frames; with n
  // of 2 or less, pc alone.
  if (from < 0) {
    s.frames[depth++] = reinterpret_cast<void*>(pc);
    from = n > 2 ? 2 : n;
  }
  for (int i = from; i < n && depth < kMaxFrames; ++i) s.frames[depth++] = raw[i];
  s.depth = depth;
  s.tid = static_cast<int32_t>(syscall(SYS_gettid));
  prctl(PR_GET_NAME, s.name, 0, 0, 0);
  s.name[15] = '\0';
  // Release order publishes the fields above to drain(), which loads the state with acquire.
  s.state.store(kFull, std::memory_order_release);
  errno = saved;
}

struct BlockCtx {
  const std::vector<std::string>* names;
  size_t count = 0;
};

int collect_ranges(dl_phdr_info* info, size_t, void* data) {
  auto* ctx = static_cast<BlockCtx*>(data);
  std::string_view path = info->dlpi_name ? info->dlpi_name : "";
  bool hit = false;
  // An empty entry would be found in every path and block the whole process, so it is passed over.
  for (const auto& b : *ctx->names) hit = hit || (!b.empty() && path.find(b) != std::string_view::npos);
  if (!hit) return 0;
  for (int i = 0; i < info->dlpi_phnum && ctx->count < kMaxRanges; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Program headers hold link-time addresses; adding the load base gives the half-open range
    // used at run time.
    uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    g_block[ctx->count++] = Range{lo, lo + ph.p_memsz};
  }
  return 0;
}

}  // namespace

struct Sampler::Impl {
  SamplerOptions options;
  Report report;
  std::thread collector;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool stopped = false;
  // Put back only if the timer cannot be started; stop() leaves SIGPROF ignored instead.
  struct sigaction old_action {};

  void drain() {
    for (auto& s : g_slots) {
      if (s.state.load(std::memory_order_acquire) != kFull) continue;
      StackKey key;
      key.thread_name = s.name;
      key.thread_id = s.tid;
      key.frames.reserve(s.depth);
      for (uint32_t i = 0; i < s.depth; ++i) key.frames.push_back(reinterpret_cast<uint64_t>(s.frames[i]));
      // Released only after the copy, because from here on the handler may write to the slot
      // again.
      s.state.store(kEmpty, std::memory_order_release);
      ++report.counts[std::move(key)];
    }
  }

  void run() {
    std::unique_lock lk(mu);
    while (!stopping) {
      // The wait releases mu so that stop() can set the flag, and its timeout sets the pace of
      // draining.
      cv.wait_for(lk, std::chrono::milliseconds(20));
      drain();
    }
  }
};

Sampler::Sampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop() joins the collector, since destroying a joinable std::thread would terminate the process.
Sampler::~Sampler() { stop(); }

Result<std::unique_ptr<Sampler>> Sampler::start(SamplerOptions options) {
  if (options.frequency < 1 || options.frequency > kMaxFrequency)
    return make_error("frequency must be from 1 to " + std::to_string(kMaxFrequency));
  bool expected = false;
  // The exchange lets one caller through even when two start at once; each failure below gives the
  // claim back.
  if (!g_running.compare_exchange_strong(expected, true))
    return make_error("a CPU profiler is running already");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->report.frequency = impl->options.frequency;

  // The unwinder loads its helpers on first use; do that here, not in the
  // signal handler.
  void* warm[4];
  backtrace(warm, 4);
  for (auto& s : g_slots) s.state.store(kEmpty, std::memory_order_relaxed);
  g_dropped.store(0);
  BlockCtx ctx{&impl->options.blocklist};
  // Zero hides the table while it is rewritten; the new count is published after the ranges it
  // covers.
  g_block_count.store(0, std::memory_order_release);
  dl_iterate_phdr(&collect_ranges, &ctx);
  g_block_count.store(ctx.count, std::memory_order_release);

  struct sigaction sa {};
  sa.sa_sigaction = &on_sigprof;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPROF, &sa, &impl->old_action) != 0) {
    g_running.store(false);
    return make_error(std::string("install SIGPROF handler: ") + std::strerror(errno));
  }
  g_active.store(true, std::memory_order_release);
  itimerval tv{};
  // A rate of 99 gives 10101 microseconds. A rate of 1 gives 1000000, which has to become one
  // second and 0 microseconds, as tv_usec must stay below a million.
  long usec = 1000000L / impl->options.frequency;
  tv.it_interval.tv_sec = usec / 1000000L;
  tv.it_interval.tv_usec = usec % 1000000L;
  // A zero it_value would leave the timer disarmed.
  tv.it_value = tv.it_interval;
  if (setitimer(ITIMER_PROF, &tv, nullptr) != 0) {
    g_active.store(false);
    sigaction(SIGPROF, &impl->old_action, nullptr);
    g_running.store(false);
    return make_error(std::string("start profiling timer: ") + std::strerror(errno));
  }
  // The thread keeps a plain pointer to the Impl, which stays at its heap address when the
  // unique_ptr moves.
  impl->collector = std::thread([p = impl.get()] { p->run(); });
  return std::unique_ptr<Sampler>(new Sampler(std::move(impl)));
}

Report Sampler::stop() {
  if (impl_->stopped) return impl_->report;
  impl_->stopped = true;
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  g_active.store(false, std::memory_order_release);
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Once the collector is gone the report has a single user, so the drain below needs no lock.
  impl_->collector.join();
  // A signal already pending stays harmless: ignore it rather than let the
  // default action end the process.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPROF, &ign, nullptr);
  impl_->drain();
  impl_->report.dropped = g_dropped.load();
  g_running.store(false);
  return impl_->report;
}

}  // namespace nusk::profiling
