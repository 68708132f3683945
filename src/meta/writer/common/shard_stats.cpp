#include "src/meta/writer/common/shard_stats.hpp"

#include <fmt/format.h>

#include "src/common/shard/manifest.hpp"
#include "src/common/shard/numeric.hpp"

namespace nusk::meta::writer::common {

ShardStats::Cells::Cells(std::shared_ptr<const Clock> c) : clock(std::move(c)) {
  write_counter.record(clock->mono());
  last_heartbeat_ms = unix_ms(clock->wall());
}

ShardStats::ShardStats(std::shared_ptr<const Clock> clock)
    : cells_(std::make_shared<Cells>(std::move(clock))) {}

ShardStats ShardStats::create(uint64_t size, std::shared_ptr<const Clock> clock) {
  ShardStats s(std::move(clock));
  s.cells_->size = size;
  return s;
}

ShardStats ShardStats::split(uint64_t n) const {
  ShardStats s(cells_->clock);
  s.cells_->compaction_start = cells_->compaction_start.load();
  s.cells_->compaction_finish = cells_->compaction_finish.load();
  s.cells_->compaction_abort = cells_->compaction_abort.load();
  s.cells_->size =
      nusk::common::shard::saturating_u64(static_cast<double>(cells_->size.load()) / static_cast<double>(n));
  return s;
}

void ShardStats::on_write(const std::vector<nusk::common::shard::SplittableFrag>& fragments) const {
  cells_->size = nusk::common::shard::estimated_bytes(fragments);
  ping_write();
}

void ShardStats::on_append(uint64_t bytes) const {
  cells_->size += bytes;
  ping_write();
  std::lock_guard g(cells_->append_mu);
  cells_->append_rate.record(bytes, cells_->clock->mono());
}

void ShardStats::ping_write() const {
  std::lock_guard g(cells_->write_mu);
  cells_->write_counter.record(cells_->clock->mono());
}

double ShardStats::qps() const {
  std::lock_guard g(cells_->write_mu);
  return cells_->write_counter.qps(cells_->clock->mono());
}

double ShardStats::bps() const {
  std::lock_guard g(cells_->append_mu);
  return cells_->append_rate.bps(cells_->clock->mono());
}

void ShardStats::ping_heartbeat() const { cells_->last_heartbeat_ms = unix_ms(cells_->clock->wall()); }

std::string ShardStats::log_form() const {
  return fmt::format(
      "ShardStats {{ compaction_start: {}, compaction_finish: {}, compaction_abort: {}, size: {} }}",
      cells_->compaction_start.load(), cells_->compaction_finish.load(), cells_->compaction_abort.load(),
      cells_->size.load());
}

}  // namespace nusk::meta::writer::common
