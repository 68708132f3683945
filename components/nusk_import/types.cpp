/*
 * Turns the import records into text and back: debug forms, the comma-joined index id list, and
 * storage locations cut down for display. Task prints its nested TaskParams, and that one passes
 * the location through redact_location, so both debug forms depend on the same filter. The
 * functions share no state.
 */
#include "components/nusk_import/types.hpp"

#include <fmt/format.h>

#include <charconv>

namespace nusk::import {

void JobMeta::fmt_debug(debug_fmt::Formatter& f) const {
  debug_fmt::StructWriter(f, "JobMeta")
      .field("zemra_task_id", zemra_task_id)
      .field("table_id", table_id)
      .field("index_ids", index_ids)
      .field("job_id", job_id)
      .finish();
}

void TaskParams::fmt_debug(debug_fmt::Formatter& f) const {
  debug_fmt::StructWriter(f, "TaskParams")
      .field("table_id", table_id)
      .field("index_id", index_id)
      .field("job_id", job_id)
      .field("start_key", start_key)
      .field("end_key", end_key)
      .field("location", redact_location(location))
      .finish();
}

void Task::fmt_debug(debug_fmt::Formatter& f) const {
  debug_fmt::StructWriter(f, "Task")
      .field("task_id", task_id)
      .field("job_id", job_id)
      .field("parameters", parameters)
      .finish();
}

std::vector<TaskParams> TaskParams::split_with_job_info(TaskParams params, int64_t table_id,
                                                        const std::vector<int64_t>& index_ids,
                                                        uint64_t job_id) {
  std::vector<TaskParams> out;
  out.reserve(index_ids.size());
  for (int64_t index_id : index_ids) {
    // Only the index id differs between elements, and a duplicate in `index_ids` gives a duplicate
    // element.
    out.push_back(TaskParams{table_id, index_id, job_id, params.start_key, params.end_key, params.location});
  }
  return out;
}

std::string index_ids_to_text(const std::vector<int64_t>& ids) {
  return fmt::format("{}", fmt::join(ids, ","));
}

Result<std::vector<int64_t>> index_ids_from_text(std::string_view text) {
  std::vector<int64_t> ids;
  // Without this return the loop would find one empty piece and fail, as it does for ",".
  if (text.empty()) return ids;
  size_t at = 0;
  while (true) {
    size_t comma = text.find(',', at);
    std::string_view piece =
        text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    int64_t id;
    auto r = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    // from_chars stops at the first character it can't use, so "3;5" parses as 3 and only the end
    // pointer check rejects it.
    if (piece.empty() || r.ec != std::errc() || r.ptr != piece.data() + piece.size()) {
      std::string shown;
      debug_fmt::append_quoted(shown, text);
      return make_error(fmt::format("invalid index id list {}", shown));
    }
    ids.push_back(id);
    if (comma == std::string_view::npos) return ids;
    // For "3," this gives 2, the size of the text; substr still accepts that and yields the empty
    // piece that fails.
    at = comma + 1;
  }
}

std::string redact_location(std::string_view location) {
  size_t q = location.find('?');
  if (q == std::string_view::npos) return std::string(location);
  std::string out(location.substr(0, q));
  std::string_view query = location.substr(q + 1);
  // Stays '?' until a parameter is kept: "b?k=1&endpoint=e&endpoint=f" becomes
  // "b?endpoint=e&endpoint=f", and "b?k=1" becomes "b".
  char sep = '?';
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    // The name must match exactly, including case; a parameter without "=" is compared whole.
    if (param.substr(0, param.find('=')) == "endpoint") {
      out += sep;
      out += param;
      sep = '&';
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace nusk::import
