/*
 * Implements a handle over shared cells; its methods are const because they change the cells and
 * not the handle. Writes feed an event counter and appends also a byte counter, each under its own
 * mutex, while sizes, compaction counts and the heartbeat are atomics. Time readings go through
 * Cells::now(), which throws on a null source.
 */
#include "src/meta/writer/common/shard_stats.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "src/common/shard/manifest.hpp"
#include "src/common/shard/numeric.hpp"

namespace nusk::meta::writer::common {

// The creation counts as one write, so a fresh shard's rate follows its age instead of being 0. No
// lock is taken, as no handle can reach the cells yet.
ShardStats::Cells::Cells(TimeRef t) : time(std::move(t)) {
  write_counter.record(now().mono_now());
  last_heartbeat_ms = unix_ms(now().wall_now());
}

const rt::TimeSource& ShardStats::Cells::now() const {
  if (!time) throw std::logic_error("shard statistics without a time source");
  return *time;
}

ShardStats::ShardStats() : cells_(std::make_shared<Cells>()) {}

ShardStats::ShardStats(TimeRef time) : cells_(std::make_shared<Cells>(std::move(time))) {}

ShardStats ShardStats::create(uint64_t size, TimeRef time) {
  ShardStats s(std::move(time));
  s.cells_->size = size;
  return s;
}

ShardStats ShardStats::split(uint64_t n) const {
  ShardStats s(cells_->time);
  s.cells_->compaction_start = cells_->compaction_start.load();
  s.cells_->compaction_finish = cells_->compaction_finish.load();
  s.cells_->compaction_abort = cells_->compaction_abort.load();
  // Dividing as double lets n = 0 give infinity, which saturates, where an integer division by
  // zero would be undefined; 10 cut in 3 gives 3.
  s.cells_->size =
      nusk::common::shard::saturating_u64(static_cast<double>(cells_->size.load()) / static_cast<double>(n));
  return s;
}

void ShardStats::on_write(const std::vector<nusk::common::shard::SplittableFrag>& fragments) const {
  cells_->size = nusk::common::shard::estimated_bytes(fragments);
  ping_write();
}

void ShardStats::on_append(uint64_t bytes, uint64_t appends) const {
  cells_->size += bytes;
  // One reading serves both counters, so an append carries the same instant in each.
  MonoTime now = cells_->now().mono_now();
  {
    std::lock_guard g(cells_->write_mu);
    cells_->write_counter.record(now, appends);
  }
  // The write lock is already released here; the two are never held together.
  std::lock_guard g(cells_->append_mu);
  cells_->append_rate.record(bytes, now);
}

void ShardStats::ping_write() const {
  std::lock_guard g(cells_->write_mu);
  cells_->write_counter.record(cells_->now().mono_now());
}

double ShardStats::qps() const {
  // Reading needs the lock too, since a concurrent record may move the entries.
  std::lock_guard g(cells_->write_mu);
  return cells_->write_counter.qps(cells_->now().mono_now());
}

double ShardStats::bps() const {
  std::lock_guard g(cells_->append_mu);
  return cells_->append_rate.bps(cells_->now().mono_now());
}

WallTime ShardStats::wall_now() const { return cells_->now().wall_now(); }

void ShardStats::ping_heartbeat() const { cells_->last_heartbeat_ms = unix_ms(cells_->now().wall_now()); }

std::string ShardStats::log_form() const {
  return fmt::format(
      "ShardStats {{ compaction_start: {}, compaction_finish: {}, compaction_abort: {}, size: {} }}",
      cells_->compaction_start.load(), cells_->compaction_finish.load(), cells_->compaction_abort.load(),
      cells_->size.load());
}

}  // namespace nusk::meta::writer::common
