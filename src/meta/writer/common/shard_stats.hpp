#pragma once
// Per-shard statistics learnt while the process runs. A ShardStats is a handle
// to one set of shared cells: copies of a shard record, the tasks and events
// that carry it, the patrol and the worker's schedule entry all read and
// change the same statistics; the cells go with the last copy.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/meta/writer/common/rate_counter.hpp"
#include "src/meta/writer/common/wall_time.hpp"

namespace nusk::common::shard {
struct SplittableFrag;
}

namespace nusk::meta::writer::common {

class ShardStats {
 public:
  static constexpr std::chrono::seconds kWriteWindow{300};
  static constexpr std::chrono::seconds kAppendWindow{30};

  // Counters and size 0, the write counter holding one entry (now), the
  // heartbeat time now, no appends; `time` gives every later reading.
  explicit ShardStats(TimeRef time);
  // The same with `size` set; used for shards restored from the store.
  static ShardStats create(uint64_t size, TimeRef time);
  // A placeholder in a record that its owner fills in: cells of zeros and no
  // time source. Reading the time through it (rates, writes, heartbeats,
  // split) throws std::logic_error; assign statistics made with a time first.
  ShardStats();

  // Fresh cells for one of n shards cut from this one: the compaction counters
  // copied, the size divided by n (saturating; n = 0 gives the largest value
  // unless the size is 0), rates and heartbeat fresh.
  ShardStats split(uint64_t n) const;

  // The manifest was rewritten: size := estimated size of the list, then a
  // write is counted.
  void on_write(const std::vector<nusk::common::shard::SplittableFrag>& fragments) const;
  // `appends` appends of `bytes` in all, committed together: size += bytes,
  // a write is counted for each, the bytes enter the append rate.
  void on_append(uint64_t bytes, uint64_t appends = 1) const;
  void ping_write() const;
  // Writes per second over the 300-second window.
  double qps() const;
  // Appended bytes per second over the 30-second window.
  double bps() const;
  // last_heartbeat_ms := wall clock now.
  void ping_heartbeat() const;

  std::atomic<uint64_t>& compaction_start() const { return cells_->compaction_start; }
  std::atomic<uint64_t>& compaction_finish() const { return cells_->compaction_finish; }
  std::atomic<uint64_t>& compaction_abort() const { return cells_->compaction_abort; }
  std::atomic<uint64_t>& size() const { return cells_->size; }
  // Milliseconds since the Unix epoch (a 64-bit count lasts for 584 million years).
  std::atomic<uint64_t>& last_heartbeat_ms() const { return cells_->last_heartbeat_ms; }

  // The wall clock of the statistics' time source.
  WallTime wall_now() const;
  // The time source of the statistics (null for a placeholder).
  const TimeRef& time() const { return cells_->time; }
  bool shares_cells_with(const ShardStats& o) const { return cells_ == o.cells_; }

  // ShardStats { compaction_start: 1, compaction_finish: 0, compaction_abort: 0, size: 42 }
  std::string log_form() const;

 private:
  struct Cells {
    Cells() = default;
    explicit Cells(TimeRef t);
    // The time source, checked: a placeholder has none.
    const rt::TimeSource& now() const;
    TimeRef time;
    std::atomic<uint64_t> compaction_start{0};
    std::atomic<uint64_t> compaction_finish{0};
    std::atomic<uint64_t> compaction_abort{0};
    std::atomic<uint64_t> size{0};
    std::atomic<uint64_t> last_heartbeat_ms{0};
    // Each counter has its own lock, held for one counter operation only and
    // never across a suspension point.
    mutable std::mutex write_mu;
    QpsCounter write_counter{kWriteWindow};
    mutable std::mutex append_mu;
    RateCounter append_rate{kAppendWindow};
  };
  std::shared_ptr<Cells> cells_;
};

}  // namespace nusk::meta::writer::common
