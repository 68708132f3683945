// The split check run after an applied append or compaction.

#include <fmt/format.h>

#include "platform/log/compiled.hpp"
#include "platform/log/log.hpp"
#include "src/meta/writer/shard_task_runner/dispatch.hpp"

namespace nusk::meta::writer::shard_task_runner {

namespace {

// The identity part shared by the four log lines of handle_split. FMT_COMPILE has the format
// parsed at compile time, as the "no need" line calls this after every append.
std::string header_text(const shard_info::ShardInfo& s) {
  return fmt::format(FMT_COMPILE("table_id={}, index_id={}, shard_id={}, start_key={}"), s.table_id,
                     s.index_id, s.shard_id, s.range.start.log_form());
}

// Two entries, level 2 and no level, read as "[(Some(2), age), (None, age)]"; an empty list gives
// "[]". The separator goes before each entry but the first.
std::string compactions_text(const std::vector<std::pair<std::optional<uint8_t>, double>>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    const auto& [level, age] = list[i];
    std::string lv = level ? fmt::format("Some({})", unsigned(*level)) : std::string("None");
    out += fmt::format("({}, {})", lv, debug_fmt::format_f64(age));
  }
  out += "]";
  return out;
}

}  // namespace

// Only a split gives (true, true) and only a yield gives (false, true). Switched off, not needed,
// not possible and failed all come back as (false, false), so the caller cannot tell a failure
// from "no need": the log line is its only trace.
awaitable<std::pair<bool, bool>> ShardTaskRunner::handle_split(ShardTaskRunnerCtx& ctx,
                                                               const shard_info::ShardInfo& parent,
                                                               bool lowered) {
  const config::ShardConfig& cfg = ctx.mgr->config().shard;
  if (!cfg.enable_split) co_return std::pair<bool, bool>(false, false);
  ShardSplitResult result = co_await ctx.mgr->maybe_split_shards(parent, lowered);
  // The runner's name is formatted only for a line that is written.
  auto name = [&ctx] { return ctx.router.ident("split"); };
  using R = ShardSplitResult;
  if (auto* no = std::get_if<R::NoNeed>(&result.v)) {
    // Written after every append: its format is compiled.
    NUSK_INFO_COMPILED(kTarget, "{}: no need, {}, size: {}/{}, rows={}", name(), header_text(parent),
                       no->bytes, cfg.split_threshold_bytes(), no->rows);
    co_return std::pair<bool, bool>(false, false);
  }
  if (std::holds_alternative<R::CanNotSplit>(result.v)) {
    NUSK_INFO(kTarget, "{}: can not split / invalid split, {}", name(), header_text(parent));
    co_return std::pair<bool, bool>(false, false);
  }
  // The size is logged in MiB: 3145728 bytes read as 3.00.
  if (auto* y = std::get_if<R::Yield>(&result.v)) {
    NUSK_INFO(kTarget, "{}: yield, {}, current_size={:.2f}, current_rows={}, exist_compactions={}", name(),
              header_text(parent), double(parent.get_total_estimated_bytes()) / 1048576.0,
              parent.get_total_estimated_rows(), compactions_text(y->compactions));
    co_return std::pair<bool, bool>(false, true);
  }
  if (std::holds_alternative<R::Splitted>(result.v)) co_return std::pair<bool, bool>(true, true);
  // The other four outcomes have returned by here, so Failed is what is left. An outcome added to
  // the variant without a branch above would make std::get throw.
  const Error& e = std::get<R::Failed>(result.v).error;
  NUSK_WARN(kTarget, "{}: failed to split shard, {}, e={}", name(), header_text(parent), e.chain());
  co_return std::pair<bool, bool>(false, false);
}

}  // namespace nusk::meta::writer::shard_task_runner
