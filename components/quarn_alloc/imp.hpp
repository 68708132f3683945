#pragma once
// The process's only window on its allocator: global and per-arena
// statistics, and the per-thread allocation counters of registered threads.
// Without jemalloc (sanitizer builds) the statistics are unavailable: the
// fetches fail or read 0 and registered threads carry no counters.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/quarn_alloc/error.hpp"
#include "platform/base/error.hpp"

namespace quarn_alloc::imp {

// Whether the process allocator is jemalloc, so the statistics are real.
bool stats_available();

// (name, bytes) in the order allocated, active, metadata, resident, mapped,
// retained, dirty, fragmentation.
using AllocStats = std::vector<std::pair<std::string_view, uint64_t>>;

// Refreshes the allocator's statistics snapshot and reads it. The error's
// code is the allocator's error number.
nusk::Result<AllocStats> fetch_stats();
// resident - active - metadata and active - allocated, each step clamped at 0.
uint64_t dirty_bytes(uint64_t resident, uint64_t active, uint64_t metadata);
uint64_t fragmentation_bytes(uint64_t active, uint64_t allocated);

// The number of arenas ("arenas.narenas").
nusk::Result<uint32_t> fetch_arena_count();

// The allocation counters of one registered thread. The counters belong to
// the allocator's data of that thread and are valid only while it runs.
struct MemoryStatsAccessor {
  std::string thread_name;
  const uint64_t* allocated = nullptr;
  const uint64_t* deallocated = nullptr;

  // Recent values; absent counters read as nothing.
  std::optional<uint64_t> read_allocated() const;
  std::optional<uint64_t> read_deallocated() const;
};

struct ThreadArena {
  std::string thread_name;
  uint64_t arena_index = 0;
};

// A process-wide map created on first use, never destroyed, behind one lock.
template <class Map, class Tag>
class GuardedMap {
 public:
  class Guard {
   public:
    Map& operator*() const { return *map_; }
    Map* operator->() const { return map_; }

   private:
    friend class GuardedMap;
    Guard(std::mutex& mu, Map& m) : lock_(mu), map_(&m) {}
    std::unique_lock<std::mutex> lock_;
    Map* map_;
  };
  Guard lock() const {
    static State* s = new State();
    return Guard(s->mu, s->map);
  }

 private:
  struct State {
    std::mutex mu;
    Map map;
  };
};

struct ThreadMemoryTag;
struct ThreadArenaTag;
// Registered threads by process-unique thread id.
inline constexpr GuardedMap<std::map<uint64_t, MemoryStatsAccessor>, ThreadMemoryTag> THREAD_MEMORY_MAP{};
// Threads with an arena of their own, by thread id (nothing adds entries).
inline constexpr GuardedMap<std::map<uint64_t, ThreadArena>, ThreadArenaTag> THREAD_ARENA_MAP{};

// Registers the calling thread; a second registration keeps the first entry.
void add_thread_memory_accessor();
void remove_thread_memory_accessor();
// Reserving an arena per thread is not done; succeeds at once.
error::ProfResult<void> thread_allocate_exclusive_arena();

}  // namespace quarn_alloc::imp

namespace quarn_alloc::imp::profiling {

struct ArenaStats {
  uint64_t resident = 0;
  uint64_t mapped = 0;
  uint64_t retained = 0;
};

// Reads the last refreshed snapshot of one arena; an unreadable value is 0.
ArenaStats fetch_arena_stats(uint64_t arena);

}  // namespace quarn_alloc::imp::profiling
