/*
 * Holds the parts of shard tasks that need no template: debug output, timing, routing and names.
 * When a labelled context reports success, it measures its life with elapsed_ms and passes the
 * result to observe_task_duration. Routing goes through shard_id(), which visits the task's
 * payload, and get_local_id() reduces that id to a runner number.
 */
#include "src/meta/writer/shard_task/shard_task.hpp"

#include <atomic>
#include <chrono>

#include "src/meta/metrics.hpp"

namespace nusk::meta::writer::shard_task {

void ShardTaskHeader::fmt_debug(debug_fmt::Formatter& f) const {
  debug_fmt::StructWriter(f, "ShardTaskHeader")
      .field("table_id", table_id)
      .field("index_id", index_id)
      .field_with("start_key", [this](debug_fmt::Formatter& g) { g.write(start_key.log_form()); })
      .field("shard_id", shard_id)
      .finish();
}

uint64_t elapsed_ms(rt::WallTime start, rt::WallTime now) {
  // Wall time can be set back; without this test a negative difference would turn into a huge
  // unsigned number. Otherwise the cast truncates, so 1,999 microseconds give 1.
  if (now <= start) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void observe_task_duration(std::string_view label, double ms) {
  // Every answered task lands here: the series of each fixed label is looked
  // up once, on its first observation (a series appears only once observed),
  // and kept; the histogram never drops a series.
  struct Resolved {
    std::string_view label;
    std::atomic<::nusk::prometheus::HistogramChild*> cell{nullptr};
  };
  // Shared by all threads for the life of the process. A label constant missing here still works,
  // but takes the slower lookup at the end each time.
  static Resolved resolved[] = {
      {label::kAppendDelta}, {label::kAppendBase}, {label::kAfterAppend}, {label::kResche}, {label::kMerge}};
  for (Resolved& r : resolved) {
    if (r.label != label) continue;
    ::nusk::prometheus::HistogramChild* cell = r.cell.load(std::memory_order_acquire);
    if (!cell) {
      cell = &metrics::SHARD_TASK_DURATION_HISTOGRAM->with_label_values({label});
      // Release pairs with the acquire load above, so a thread that sees the pointer also sees the
      // finished series. Two threads may both find null and do the lookup; they store the same
      // series.
      r.cell.store(cell, std::memory_order_release);
    }
    cell->observe(ms);
    return;
  }
  metrics::SHARD_TASK_DURATION_HISTOGRAM->with_label_values({label}).observe(ms);
}

namespace {
struct ShardIdOf {
  std::optional<uint64_t> operator()(const ShardTask::Hup&) const { return std::nullopt; }
  std::optional<uint64_t> operator()(const ShardTask::ApplyCompaction& t) const { return t->header.shard_id; }
  std::optional<uint64_t> operator()(const ShardTask::Merge& t) const { return t->shard_id; }
  std::optional<uint64_t> operator()(const ShardTask::RescheOrphans&) const { return std::nullopt; }
  template <class T>
  std::optional<uint64_t> operator()(const T& t) const {
    return t->header.shard_id;
  }
};
}  // namespace

std::optional<uint64_t> ShardTask::shard_id() const { return std::visit(ShardIdOf{}, kind_); }

std::optional<size_t> ShardTask::get_local_id(size_t n) const {
  std::optional<uint64_t> id = shard_id();
  // Guards the modulo against n == 0. Shard 11 among 4 runners gives 3, and the same shard maps to
  // the same runner as long as n stays the same.
  if (!id || n == 0) return std::nullopt;
  return size_t(*id % n);
}

std::string_view ShardTask::name() const {
  // Indexed by the variant's position, so the order must match Kind exactly; the compiler does not
  // notice a kind that is moved or added there alone.
  static constexpr std::string_view kNames[] = {"Hup",
                                                "ApplyCompaction",
                                                "AppendDelta",
                                                "AppendBase",
                                                "CheckAfterAppend",
                                                "NeedReschedule",
                                                "AbortCompaction",
                                                "Merge",
                                                "ManualCompaction",
                                                "RescheOrphans"};
  return kNames[kind_.index()];
}

}  // namespace nusk::meta::writer::shard_task
