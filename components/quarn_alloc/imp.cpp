/*
 * Reads the allocator's figures through jemalloc's mallctl and keeps the map of per-thread
 * counters. Global and arena statistics come from a snapshot that fetch_stats refreshes, so
 * fetch_arena_stats shows the state of the last refresh. The thread counters need no refresh:
 * registration stores pointers to them, and the accessors load through those. A thread must
 * register and unregister itself, since both act on the calling thread.
 */
#include "components/quarn_alloc/imp.hpp"

#include <cerrno>
#include <cstring>

#include "platform/thread/thread.hpp"

#if NUSK_HAVE_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace quarn_alloc::imp {

namespace {

#if NUSK_HAVE_JEMALLOC
// Returns 0 or an error number. T must have exactly the size of the control's value; a different
// size gives EINVAL, so a partly filled value is not taken for a real one.
template <class T>
int read_ctl(const char* name, T& out) {
  size_t len = sizeof(T);
  int rc = mallctl(name, &out, &len, nullptr, 0);
  if (rc == 0 && len != sizeof(T)) return EINVAL;
  return rc;
}

nusk::Error allocator_error(const char* what, int rc) {
  return nusk::Error(std::string(what) + ": " + std::strerror(rc), std::errc{rc});
}
#endif

}  // namespace

bool stats_available() { return NUSK_HAVE_JEMALLOC; }

// The values are unsigned, so each subtraction is guarded against wrapping. With 100, 80 and 30
// the first step gives 20, and the second gives 0 because 30 exceeds 20.
uint64_t dirty_bytes(uint64_t resident, uint64_t active, uint64_t metadata) {
  uint64_t d = resident > active ? resident - active : 0;
  return d > metadata ? d - metadata : 0;
}

uint64_t fragmentation_bytes(uint64_t active, uint64_t allocated) {
  return active > allocated ? active - allocated : 0;
}

nusk::Result<AllocStats> fetch_stats() {
#if NUSK_HAVE_JEMALLOC
  // jemalloc caches its statistics, and writing to "epoch" refreshes them. Without this write the
  // reads below would return old figures.
  uint64_t epoch = 1;
  size_t elen = sizeof epoch;
  if (int rc = mallctl("epoch", &epoch, &elen, &epoch, sizeof epoch); rc != 0)
    return std::unexpected(allocator_error("epoch", rc));
  // The order matters twice: it is the order of the result, and the derived figures pick from v by
  // index (0 allocated, 1 active, 2 metadata, 3 resident). The result's string views point at
  // these literals, which outlive it.
  static constexpr const char* kNames[] = {"allocated", "active", "metadata",
                                           "resident",  "mapped", "retained"};
  AllocStats out;
  uint64_t v[6];
  for (int i = 0; i < 6; ++i) {
    std::string ctl = std::string("stats.") + kNames[i];
    if (int rc = read_ctl(ctl.c_str(), v[i]); rc != 0)
      return std::unexpected(allocator_error(ctl.c_str(), rc));
    out.emplace_back(kNames[i], v[i]);
  }
  // The snapshot changes only with the epoch, so the values above are the
  // ones the derived figures are made of.
  out.emplace_back("dirty", dirty_bytes(v[3], v[1], v[2]));
  out.emplace_back("fragmentation", fragmentation_bytes(v[1], v[0]));
  return out;
#else
  return std::unexpected(
      nusk::Error("allocator statistics are unavailable: jemalloc is not linked", std::errc::not_supported));
#endif
}

nusk::Result<uint32_t> fetch_arena_count() {
#if NUSK_HAVE_JEMALLOC
  unsigned n = 0;
  if (int rc = read_ctl("arenas.narenas", n); rc != 0)
    return std::unexpected(allocator_error("arenas.narenas", rc));
  return static_cast<uint32_t>(n);
#else
  return std::unexpected(
      nusk::Error("allocator statistics are unavailable: jemalloc is not linked", std::errc::not_supported));
#endif
}

std::optional<uint64_t> MemoryStatsAccessor::read_allocated() const {
  // The owning thread writes its counter without synchronisation; a relaxed
  // load gives a recent value.
  if (!allocated) return std::nullopt;
  return __atomic_load_n(allocated, __ATOMIC_RELAXED);
}

std::optional<uint64_t> MemoryStatsAccessor::read_deallocated() const {
  if (!deallocated) return std::nullopt;
  return __atomic_load_n(deallocated, __ATOMIC_RELAXED);
}

void add_thread_memory_accessor() {
  // Held from the check to the insertion, so the two act as one step on the shared map.
  auto map = THREAD_MEMORY_MAP.lock();
  uint64_t id = nusk::thread::current_id();
  if (map->contains(id)) return;
  MemoryStatsAccessor acc;
#if NUSK_HAVE_JEMALLOC
  // jemalloc hands out the address of the calling thread's own counter, so this has to run on the
  // thread being registered. If a read fails, that counter stays null and reads as nothing.
  uint64_t* p = nullptr;
  if (read_ctl("thread.allocatedp", p) == 0) acc.allocated = p;
  p = nullptr;
  if (read_ctl("thread.deallocatedp", p) == 0) acc.deallocated = p;
#endif
  const auto& name = nusk::thread::current_name();
  // The name is copied at registration, so a later rename does not show. An unnamed thread is
  // "main" or "<unknown>".
  acc.thread_name = name ? *name : nusk::thread::is_main_thread() ? "main" : "<unknown>";
  map->emplace(id, std::move(acc));
}

// Must run before the thread ends, because the stored pointers die with it. Erasing an id that is
// absent does nothing.
void remove_thread_memory_accessor() { THREAD_MEMORY_MAP.lock()->erase(nusk::thread::current_id()); }

error::ProfResult<void> thread_allocate_exclusive_arena() { return {}; }

}  // namespace quarn_alloc::imp

namespace quarn_alloc::imp::profiling {

ArenaStats fetch_arena_stats([[maybe_unused]] uint64_t arena) {
  ArenaStats s;
#if NUSK_HAVE_JEMALLOC
  const std::string prefix = "stats.arenas." + std::to_string(arena) + ".";
  // Arena 3 and "mapped" give "stats.arenas.3.mapped". A failed read yields 0, so an arena that
  // does not exist looks like an empty one.
  auto read = [&](const char* stat) -> uint64_t {
    uint64_t v = 0;
    return read_ctl((prefix + stat).c_str(), v) == 0 ? v : 0;
  };
  s.resident = read("resident");
  s.mapped = read("mapped");
  s.retained = read("retained");
#endif
  return s;
}

}  // namespace quarn_alloc::imp::profiling
