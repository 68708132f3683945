#pragma once
// The records of a bulk import: one job per external import, one task per
// uploaded partition and index, and the parameters a worker node gets for it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/json/json.hpp"

namespace nusk::import {

struct JobMeta {
  std::string zemra_task_id;
  int64_t table_id = 0;
  std::vector<int64_t> index_ids;
  uint64_t job_id = 0;

  bool operator==(const JobMeta&) const = default;
  void fmt_debug(debug_fmt::Formatter& f) const;
};

struct TaskParams {
  int64_t table_id = 0;
  int64_t index_id = 0;
  uint64_t job_id = 0;
  // Key range of the partition, the key bytes in lower-case hexadecimal.
  std::string start_key;
  std::string end_key;
  // Storage URI the partition was uploaded to.
  std::string location;

  // One task's parameters per index of the job, in the order of `index_ids`,
  // each with the job's table and job ids and the partition's key range and
  // location; the ids that `params` carries are ignored.
  static std::vector<TaskParams> split_with_job_info(TaskParams params, int64_t table_id,
                                                     const std::vector<int64_t>& index_ids, uint64_t job_id);

  bool operator==(const TaskParams&) const = default;
  void fmt_debug(debug_fmt::Formatter& f) const;
};

struct Task {
  uint64_t task_id = 0;
  uint64_t job_id = 0;
  TaskParams parameters;

  bool operator==(const Task&) const = default;
  void fmt_debug(debug_fmt::Formatter& f) const;
};

// The stored text of a job's index ids: decimal ids joined by "," ("3,5"), the
// empty text for no ids.
std::string index_ids_to_text(const std::vector<int64_t>& ids);
// Reads that text back; the empty text gives an empty list. Any piece that is
// not a signed 64-bit decimal fails.
Result<std::vector<int64_t>> index_ids_from_text(std::string_view text);

// A storage location as log lines and error texts show it: of the query only
// the "endpoint" parameters stay, so the access and secret keys that the
// location carries for the worker nodes never leave the process in clear.
// Every debug form of TaskParams and Task shows the location this way.
std::string redact_location(std::string_view location);

}  // namespace nusk::import

// JSON of the task parameters (the stored `parameters` of an import task).
template <>
struct nusk::json::Record<nusk::import::TaskParams> {
  using T = nusk::import::TaskParams;
  static constexpr std::string_view name = "TaskParams";
  static constexpr auto fields() {
    return std::tuple{field("table_id", &T::table_id), field("index_id", &T::index_id),
                      field("job_id", &T::job_id),     field("start_key", &T::start_key),
                      field("end_key", &T::end_key),   field("location", &T::location)};
  }
};
