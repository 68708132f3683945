/*
 * Gives worker node tasks their text forms for logs: the line for a failed task, the debug form of
 * a tracked compaction, and the name of a task's kind.
 */
#include "src/meta/writer/worker_node_task/worker_node_task.hpp"

#include "platform/log/log.hpp"

namespace nusk::meta::writer::worker_node_task {

void log_report_error(const std::string& addr, const Error& e) {
  NUSK_INFO(kTarget, "report from wn addr={} {}", addr, e.chain());
}

void CompactionWork::fmt_debug(debug_fmt::Formatter& f) const {
  uint16_t t = tick.load(std::memory_order_relaxed);
  debug_fmt::StructWriter(f, "CompactionWork").field("state", state).field("tick", t).finish();
}

std::string_view WorkerNodeTask::name() const {
  // Indexed by the variant's alternative number, so the order here must follow Kind: an
  // UpdateShardTask has index 2 and reads "UpdateShard". A new kind needs its name at the same
  // position.
  static constexpr std::string_view kNames[] = {"Hup",
                                                "Heartbeat",
                                                "UpdateShard",
                                                "ModifyShard",
                                                "AddCompaction",
                                                "CreateWorkerNode",
                                                "AddImportFragBuildTask",
                                                "AdoptImportTask"};
  return kNames[kind_.index()];
}

}  // namespace nusk::meta::writer::worker_node_task
