/*
 * Keeps the meta store's index, shard, job and task rows in memory under one mutex and answers as
 * the database store does, down to its error texts. An operation first goes through enter(), which
 * records the call and may return a queued error before anything changes; then it locks mu_,
 * checks its guards and changes rows. A write ends with take_lost_answer(), which may report an
 * error although the change stands. enter() locks mu_ itself, so it has to run before the
 * operation takes the lock.
 */
#include "src/meta/store/mem_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>

#include "platform/base/co_try.hpp"
#include "src/common/shard/manifest_json.hpp"
#include "src/meta/store/shard.hpp"
#include "src/meta/writer/cdc_mgr/cdc_mgr.hpp"

namespace nusk::meta::store {

namespace {

using meta::shard_info::ShardBuildProgress;
using meta::shard_info::ShardManifest;
using shard::ShardKey;

// Indexed by the numeric value of StoreOp, so the order here must follow the enumerators. A name
// added in another place would shift the names of the operations after it.
constexpr std::string_view kOpNames[] = {
    "restore_indexes",
    "init_index",
    "drop_index",
    "read_index",
    "restore_shards",
    "init_shard",
    "init_first_shard",
    "remove_shard",
    "split_shards",
    "merge_shards",
    "update_shard",
    "create_or_get_import_job",
    "finish_import_job_upload",
    "finish_import_job",
    "get_jobs_should_finish",
    "add_import_task",
    "next_import_task",
    "import_task_build_success",
    "import_task_build_fail",
    "return_import_task",
    "fail_import_job",
    "fail_import_job_upload",
    "set_import_task_worker",
    "running_import_tasks",
    "set_import_task_accepted",
    "read_shard",
    "read_index_shards",
    "every_running_import_task",
};
// The database store retries a conflicting job insert this often.
constexpr int kJobInsertRetries = 3;

// The end of the range is not part of the key, so two shards that start alike collide even when
// they end differently.
ShardKey key_of(const ShardInfo& s) { return ShardKey{s.table_id, s.index_id, s.range.start.to_bytes()}; }

// What the row's documents keep of a manifest or progress: the database store
// writes and reads them back, so the record restored is the document's.
ShardManifest stored(const ShardManifest& m) {
  // Writes the document and reads it back, so whatever the document does not carry is lost here
  // too. If it cannot be read back, the value is kept as given.
  auto back = common::shard::read_manifest_document(common::shard::write_manifest_document(m));
  return back ? std::move(*back) : m;
}
ShardBuildProgress stored(const ShardBuildProgress& p) {
  auto back = writer::cdc_mgr::read_progress_document(writer::cdc_mgr::write_progress_document(p));
  return back ? std::move(*back) : p;
}

// Any status other than the two closing ones counts as open; the ones set here are "init" and
// "running".
bool is_open(const MemMetaStore::JobRow& j) { return j.status != "finished" && j.status != "failed"; }

}  // namespace

std::string_view op_name(StoreOp op) { return kOpNames[static_cast<size_t>(op)]; }

namespace {
// The operations that change rows: their answer can be lost after the commit.
bool is_write(StoreOp op) {
  switch (op) {
    case StoreOp::restore_indexes:
    case StoreOp::read_index:
    case StoreOp::restore_shards:
    case StoreOp::get_jobs_should_finish:
    case StoreOp::running_import_tasks:
    case StoreOp::every_running_import_task:
    case StoreOp::read_shard:
    case StoreOp::read_index_shards:
      return false;
    // A new operation counts as a write unless it is listed above. A read left out of the list
    // would be accepted by commit_then_fail_next, and its queued error would then wait for a
    // take_lost_answer call that reads do not make.
    default:
      return true;
  }
}
}  // namespace

// leadership_ supplies the term that inserted shard rows carry, and time_ serves the shard
// statistics and the pause between restore chunks. The observer may be empty.
MemMetaStore::MemMetaStore(std::shared_ptr<Leadership> leadership, rt::TimeRef time, DelayObserver observer)
    : leadership_(std::move(leadership)), time_(std::move(time)), observer_(std::move(observer)) {}

// Errors queue up per operation and are used in the order given, one for each call. The call that
// gets one changes no rows.
void MemMetaStore::fail_next(StoreOp op, Error error) {
  std::lock_guard lock(mu_);
  injected_[op].push_back(std::move(error));
}

// Plays a commit whose answer went missing: the rows change, yet the caller sees the error. Reads
// are refused because they do not look at this queue, so the error would stay there unused.
void MemMetaStore::commit_then_fail_next(StoreOp op, Error error) {
  if (!is_write(op))
    throw std::invalid_argument(fmt::format("commit_then_fail_next: not taken by {}", op_name(op)));
  std::lock_guard lock(mu_);
  lost_answers_[op].push_back(std::move(error));
}

// Counts the errors really handed out after a change, not those still queued. clear_calls leaves
// this count as it is.
size_t MemMetaStore::answers_lost(StoreOp op) const {
  std::lock_guard lock(mu_);
  auto it = answers_lost_.find(op);
  return it == answers_lost_.end() ? 0 : it->second;
}

// Stays true after a call that returned before its change, for example remove_shard with a stale
// guard or a call that met an error queued by fail_next. A test can tell from this that the loss
// has not happened yet.
bool MemMetaStore::answer_loss_pending(StoreOp op) const {
  std::lock_guard lock(mu_);
  auto it = lost_answers_.find(op);
  return it != lost_answers_.end() && !it->second.empty();
}

std::vector<StoreOp> MemMetaStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Counts since the last clear_calls, including calls that failed in enter().
size_t MemMetaStore::count_calls(StoreOp op) const {
  std::lock_guard lock(mu_);
  auto it = call_counts_.find(op);
  return it == call_counts_.end() ? 0 : it->second;
}

// The list and the counts are cleared under one lock, so they keep describing the same calls.
void MemMetaStore::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  call_counts_.clear();
}

// Returns a copy, so later changes to the job do not show in it.
std::optional<MemMetaStore::JobRow> MemMetaStore::job(uint64_t job_id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

size_t MemMetaStore::job_count() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

std::vector<MemMetaStore::TaskRow> MemMetaStore::tasks(uint64_t job_id) const {
  std::lock_guard lock(mu_);
  std::vector<TaskRow> out;
  for (const auto& [id, t] : tasks_)
    if (t.job_id == job_id) out.push_back(t);
  return out;
}

// Sets the raw summary without checking it, so a task can be given a missing or unreadable holder.
// An unknown task id is ignored.
void MemMetaStore::set_task_summary(uint64_t task_id, std::optional<std::string> summary) {
  std::lock_guard lock(mu_);
  if (auto it = tasks_.find(task_id); it != tasks_.end()) it->second.summary = std::move(summary);
}

// The term the row was inserted under. update_shard does not touch it; a split or merge creates
// new rows with the term current at that time.
std::optional<int64_t> MemMetaStore::leader_term_of(uint64_t shard_id) const {
  std::lock_guard lock(mu_);
  auto it = shards_.find(shard_id);
  if (it == shards_.end()) return std::nullopt;
  return it->second.leader_term;
}

// The call is recorded before the queued error is looked up, so a call that is made to fail still
// counts. The lock is released on return, which lets the operation take mu_ again afterwards.
std::optional<Error> MemMetaStore::enter(StoreOp op) {
  std::lock_guard lock(mu_);
  calls_.push_back(op);
  ++call_counts_[op];
  auto it = injected_.find(op);
  if (it == injected_.end() || it->second.empty()) return std::nullopt;
  Error e = std::move(it->second.front());
  it->second.pop_front();
  return e;
}

// The caller must already hold mu_; no lock is taken here. It belongs after the last change of an
// operation, because an error from here stands for work that was done.
std::optional<Error> MemMetaStore::take_lost_answer(StoreOp op) {
  auto it = lost_answers_.find(op);
  if (it == lost_answers_.end() || it->second.empty()) return std::nullopt;
  Error e = std::move(it->second.front());
  it->second.pop_front();
  ++answers_lost_[op];
  return e;
}

// The reported duration is always zero, so only the label carries information. Operations call
// this before they lock mu_, so an observer can itself query the store without blocking on it.
void MemMetaStore::observe(std::string_view label) const {
  if (observer_) observer_(label, 0.0);
}

// Inserts the records and maps them to ids as the database store's read-back
// does: by (table, index, start key) over every row, the newest row winning.
// The new rows are the newest, so the map is read from the records alone (a
// walk of every row would make each insert cost the whole table). Keys
// repeated among the records make the map smaller than the records: then
// nothing is inserted, so a failed add leaves the rows as they were.
Result<std::vector<uint64_t>> MemMetaStore::add_shards(std::string_view label, ShardRows& rows,
                                                       std::span<const ShardInfo> records, int64_t term) {
  // Nothing to add is a success with no ids, and uses none up.
  if (records.empty()) return std::vector<uint64_t>{};
  std::map<ShardKey, uint64_t> ids;
  uint64_t id = next_shard_id_;
  // Numbers the records as the second loop will, without inserting yet. With next_shard_id_ at 10
  // and three records of which two share a key, the map holds 2 entries and id ends at 13: the
  // sizes differ, nothing is inserted, and the next insert starts at 13.
  for (const auto& r : records) ids[key_of(r)] = id++;
  if (ids.size() != records.size()) {
    next_shard_id_ = id;  // the database store's ids are used up all the same
    return make_error(shard::id_map_inconsistency(label, records, ids));
  }
  std::vector<uint64_t> out;
  out.reserve(records.size());
  // next_shard_id_ has not moved since the check, so the ids given out here are the ones in the
  // map, in the order of the records. Callers rely on that order to pair ids with records.
  for (const auto& r : records) {
    ShardRow row{r, term};
    row.info.shard_id = next_shard_id_++;
    // Replaces the copied manifest and progress by their document form, so a later read returns
    // what a database row would give back.
    row.info.manifest = stored(r.manifest);
    row.info.progress = stored(r.progress);
    out.push_back(row.info.shard_id);
    rows.emplace(row.info.shard_id, std::move(row));
  }
  return out;
}

// The id alone is not enough: start key, epoch and seq must match too. If the row is at seq 5 and
// the caller still holds seq 4, the result is the same error as for a missing row. Callers hold
// mu_.
Status MemMetaStore::find_exactly_one(std::string_view label, const ShardRows& rows,
                                      const ShardInfo& record) {
  auto it = rows.find(record.shard_id);
  std::string start = record.range.start.to_bytes();
  bool match = it != rows.end() && it->second.info.range.start.to_bytes() == start &&
               it->second.info.epoch == record.epoch && it->second.info.seq == record.seq;
  if (match) return Status{};
  return make_error(fmt::format("{}: detected inconsistency, shard_id={} start_key={} affected_rows=0", label,
                                record.shard_id, shard::byte_list(start)));
}

// The caller must hold mu_. There is at most one match, since create_or_get_import_job refuses a
// second job with the same task id.
std::optional<uint64_t> MemMetaStore::open_job(const std::string& zemra_task_id) const {
  for (const auto& [id, j] : jobs_)
    if (j.meta.zemra_task_id == zemra_task_id && is_open(j)) return id;
  return std::nullopt;
}

awaitable<Result<std::vector<RestoredIndex>>> MemMetaStore::restore_indexes() {
  if (auto e = enter(StoreOp::restore_indexes)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  std::vector<RestoredIndex> out;
  for (const auto& [k, v] : indexes_) out.push_back(v);
  co_return out;
}

awaitable<Status> MemMetaStore::init_index(const grpc::TableInfo& table_info,
                                           const grpc::IndexInfo& index_info, std::string cdc_s3_bucket,
                                           std::string cdc_s3_prefix) {
  if (auto e = enter(StoreOp::init_index)) co_return std::unexpected(std::move(*e));
  observe("index_init");
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing row untouched, so a duplicate neither overwrites the
  // descriptions nor the bucket and prefix. The failure is then reported as zero affected rows.
  auto [it, added] = indexes_.try_emplace({index_info.table_id, index_info.index_id}, index_info, table_info,
                                          std::move(cdc_s3_bucket), std::move(cdc_s3_prefix));
  if (!added)
    co_return make_error(
        fmt::format("init_index: detected inconsistency, table_id={} index_id={} affect_rows=0",
                    index_info.table_id, index_info.index_id));
  // The row is in place by now. A caller that simply repeats the call after this error runs into
  // the inconsistency error above.
  if (auto e = take_lost_answer(StoreOp::init_index)) co_return std::unexpected(std::move(*e));
  co_return Status{};
}

// A missing row is a success with an empty value; an error comes only from enter().
awaitable<Result<std::optional<RestoredIndex>>> MemMetaStore::read_index(int64_t table_id, int64_t index_id) {
  if (auto e = enter(StoreOp::read_index)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  auto it = indexes_.find({table_id, index_id});
  if (it == indexes_.end()) co_return std::nullopt;
  co_return it->second;
}

// Returns how many shard rows went with the index, not whether the index existed. Shards are
// matched by table and index id, so they are swept even when there is no index row.
awaitable<Result<uint64_t>> MemMetaStore::drop_index(int64_t table_id, int64_t index_id) {
  if (auto e = enter(StoreOp::drop_index)) co_return std::unexpected(std::move(*e));
  observe("index_drop");
  std::lock_guard lock(mu_);
  indexes_.erase({table_id, index_id});
  uint64_t swept = std::erase_if(shards_, [&](const auto& row) {
    return row.second.info.table_id == table_id && row.second.info.index_id == index_id;
  });
  if (auto e = take_lost_answer(StoreOp::drop_index)) co_return std::unexpected(std::move(*e));
  co_return swept;
}

// Zero means that all rows come in a single chunk.
void MemMetaStore::set_restore_chunk_rows(size_t rows) {
  std::lock_guard lock(mu_);
  restore_chunk_rows_ = rows;
}

void MemMetaStore::set_restore_chunk_pause(rt::Duration pause) {
  std::lock_guard lock(mu_);
  restore_chunk_pause_ = pause;
}

// Reads through restore_shards, so it is recorded under that operation and meets the errors queued
// for it. The rows are copied once at the start; changes made while chunks are being handed out do
// not appear in later chunks.
awaitable<Status> MemMetaStore::restore_shard_chunks(shard::ShardChunkFn take) {
  Result<std::vector<ShardInfo>> all = co_await restore_shards();
  if (!all) co_return std::unexpected(std::move(all).error());
  size_t step = 0;
  rt::Duration pause{0};
  {
    // The settings are copied and the lock is released before the first co_await below. Holding
    // mu_ while suspended would block the store for others, including a take callback that uses
    // it.
    std::lock_guard lock(mu_);
    // With no rows the step would be 0; the lower bound of 1 lets the loop below move on and end.
    step = restore_chunk_rows_ == 0 ? std::max<size_t>(all->size(), 1) : restore_chunk_rows_;
    pause = restore_chunk_pause_;
  }
  // With 5 rows and a step of 2 the chunks are rows 0-1, 2-3 and 4; the min calls cut the last one
  // short. The test for at == 0 makes an empty table produce one empty chunk, so take runs at
  // least once.
  for (size_t at = 0; at < all->size() || at == 0; at += step) {
    auto from = all->begin() + std::ptrdiff_t(std::min(at, all->size()));
    auto to = all->begin() + std::ptrdiff_t(std::min(at + step, all->size()));
    std::vector<ShardInfo> chunk(std::make_move_iterator(from), std::make_move_iterator(to));
    // The first failure from take ends the restore, and the remaining chunks are not delivered.
    Status st = co_await take(chunk);
    if (!st) co_return st;
    // The pause also follows the last chunk, so the restore finishes one pause after its final
    // rows were taken.
    if (pause > rt::Duration::zero()) co_await time_->sleep_for(pause);
  }
  co_return Status{};
}

awaitable<Result<std::vector<ShardInfo>>> MemMetaStore::restore_shards() {
  if (auto e = enter(StoreOp::restore_shards)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  std::vector<ShardInfo> out;
  out.reserve(shards_.size());
  for (const auto& [id, row] : shards_) {
    out.push_back(row.info);
    // Statistics are built anew from the estimated size on each restore, so what a caller does to
    // them does not come from, or depend on, an earlier reader's object.
    out.back().stats = writer::common::ShardStats::create(out.back().get_total_estimated_bytes(), time_);
  }
  co_return out;
}

awaitable<Result<uint64_t>> MemMetaStore::init_shard(const ShardInfo& s) {
  if (auto e = enter(StoreOp::init_shard)) co_return std::unexpected(std::move(*e));
  // The term is awaited before mu_ is taken, so the lock is not held across a suspension. The
  // insert that follows stamps the row with it.
  NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
  observe("shard_init");
  std::lock_guard lock(mu_);
  // A single record cannot repeat a key, and rows already stored are not compared. An existing
  // shard with the same start key therefore does not stop the insert.
  auto ids = add_shards("init_shard", shards_, std::span(&s, 1), term);
  if (!ids) co_return std::unexpected(std::move(ids).error());
  if (auto e = take_lost_answer(StoreOp::init_shard)) co_return std::unexpected(std::move(*e));
  co_return ids->at(0);
}

// Unlike init_shard, this demands an index row and an index without shards. Both checks and the
// insert happen under one lock, so of two concurrent calls for the same index just one can
// succeed.
awaitable<Result<uint64_t>> MemMetaStore::init_first_shard(const ShardInfo& s) {
  if (auto e = enter(StoreOp::init_first_shard)) co_return std::unexpected(std::move(*e));
  NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
  observe("shard_init");
  std::lock_guard lock(mu_);
  if (!indexes_.contains({s.table_id, s.index_id}))
    co_return make_error(shard::no_index_row(s), shard::Errc::no_index_row);
  // Any shard of the index refuses the insert, whatever its start key.
  for (const auto& [id, row] : shards_)
    if (row.info.table_id == s.table_id && row.info.index_id == s.index_id)
      co_return make_error(shard::index_has_shards(s, id, row.info.range.log_form()),
                           shard::Errc::index_has_shards);
  auto ids = add_shards("init_shard", shards_, std::span(&s, 1), term);
  if (!ids) co_return std::unexpected(std::move(ids).error());
  if (auto e = take_lost_answer(StoreOp::init_first_shard)) co_return std::unexpected(std::move(*e));
  co_return ids->at(0);
}

// A mismatch is answered with 0 and not with an error. It also returns before take_lost_answer, so
// a queued loss waits for a call that really removes a row.
awaitable<Result<uint64_t>> MemMetaStore::remove_shard(const ShardInfo& s) {
  if (auto e = enter(StoreOp::remove_shard)) co_return std::unexpected(std::move(*e));
  observe("shard_remove");
  std::lock_guard lock(mu_);
  // A stale guard removes nothing, and says so.
  if (!find_exactly_one("remove_shard", shards_, s)) co_return uint64_t{0};
  shards_.erase(s.shard_id);
  if (auto e = take_lost_answer(StoreOp::remove_shard)) co_return std::unexpected(std::move(*e));
  co_return uint64_t{1};
}

awaitable<Result<std::vector<ShardInfo>>> MemMetaStore::split_shards(const ShardInfo& parent,
                                                                     std::vector<ShardInfo> children,
                                                                     size_t /*batch_size*/) {
  if (auto e = enter(StoreOp::split_shards)) co_return std::unexpected(std::move(*e));
  NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
  observe("shard_split");
  std::lock_guard lock(mu_);
  // Checked before anything changes: the rows change all together or not at
  // all, without a copy of the table.
  auto found = find_exactly_one("split_shards", shards_, parent);
  if (!found) co_return std::unexpected(std::move(found).error());
  // Children go in before the parent goes out, because this step can still fail when two children
  // start at the same key. The parent row is then still there.
  auto ids = add_shards("split_shards", shards_, children, term);
  if (!ids) co_return std::unexpected(std::move(ids).error());
  shards_.erase(parent.shard_id);
  // Pairs by position, which works because add_shards returns the ids in the order of its records.
  // The ids the caller passed in are overwritten; the rest of each child goes back as it was
  // given, while the rows hold the document form.
  for (size_t i = 0; i < children.size(); ++i) children[i].shard_id = (*ids)[i];
  if (auto e = take_lost_answer(StoreOp::split_shards)) co_return std::unexpected(std::move(*e));
  co_return children;
}

awaitable<Result<ShardInfo>> MemMetaStore::merge_shards(std::vector<const ShardInfo*> olds,
                                                        ShardInfo merged) {
  if (auto e = enter(StoreOp::merge_shards)) co_return std::unexpected(std::move(*e));
  NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
  observe("shard_merge");
  std::lock_guard lock(mu_);
  // Checked before anything changes (see split_shards). The same row named
  // twice is not there any more for its second removal.
  static const ShardRows kRemoved;
  // Collects the ids already checked, which is also the list of rows to erase once nothing can
  // fail any more.
  std::set<uint64_t> seen;
  for (const ShardInfo* old : olds) {
    // For olds naming shard 7 twice, the first passes against the real rows. The second is looked
    // up in the empty table and fails as a missing row would, and both the check and the failure
    // come before any change.
    bool again = !seen.insert(old->shard_id).second;
    auto found = find_exactly_one("merge_shards", again ? kRemoved : shards_, *old);
    if (!found) co_return std::unexpected(std::move(found).error());
  }
  // The merged shard may start at the same key as one of the old rows, which are still present
  // here. That is no conflict, since add_shards looks for repeated keys among the new records
  // alone.
  auto ids = add_shards("merge_shards", shards_, std::span(&merged, 1), term);
  if (!ids) co_return std::unexpected(std::move(ids).error());
  for (uint64_t id : seen) shards_.erase(id);
  merged.shard_id = ids->at(0);
  if (auto e = take_lost_answer(StoreOp::merge_shards)) co_return std::unexpected(std::move(*e));
  co_return merged;
}

// Changes a row on condition that it still matches current in table, index, start key, epoch and
// seq. When update carries a new seq, the caller has to present that one next time, or its next
// update is refused.
awaitable<Status> MemMetaStore::update_shard(std::string label, const ShardInfo& current,
                                             ShardInfoUpdate update, mysql::Deadline) {
  if (auto e = enter(StoreOp::update_shard)) co_return std::unexpected(std::move(*e));
  observe("shard_update");
  // An update that changes nothing succeeds without looking for the row, so a stale or unknown
  // shard is not noticed here. The call has been observed, but a queued lost answer stays queued.
  if (!shard::update_changes(current, update)) co_return Status{};
  {
    std::lock_guard lock(mu_);
    auto it = shards_.find(current.shard_id);
    bool match = it != shards_.end() && it->second.info.table_id == current.table_id &&
                 it->second.info.index_id == current.index_id &&
                 it->second.info.range.start.to_bytes() == current.range.start.to_bytes() &&
                 it->second.info.epoch == current.epoch && it->second.info.seq == current.seq;
    if (!match) co_return make_error(shard::update_inconsistency(label, current, update, 0));
    ShardInfo& row = it->second.info;
    // Fields missing from the update keep their value. Manifest and progress pass through their
    // document form, as on insert.
    if (update.progress) row.progress = stored(*update.progress);
    if (update.manifest) row.manifest = stored(*update.manifest);
    if (update.seq) row.seq = *update.seq;
    if (update.writer) row.writer = *update.writer;
    if (auto e = take_lost_answer(StoreOp::update_shard)) co_return std::unexpected(std::move(*e));
  }
  co_return Status{};
}

// No matching row is a success with an empty value. The row's table, index and exact start key
// decide; a key lying inside a shard's range does not find it.
awaitable<Result<std::optional<ShardInfo>>> MemMetaStore::read_shard(int64_t table_id, int64_t index_id,
                                                                     std::string start_key, mysql::Deadline) {
  if (auto e = enter(StoreOp::read_shard)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  // The ids ascend with the inserts: the last match is the newest row.
  const ShardRow* found = nullptr;
  for (const auto& [id, row] : shards_)
    if (row.info.table_id == table_id && row.info.index_id == index_id &&
        row.info.range.start.to_bytes() == start_key)
      found = &row;
  if (!found) co_return std::optional<ShardInfo>{};
  ShardInfo out = found->info;
  out.stats = writer::common::ShardStats::create(out.get_total_estimated_bytes(), time_);
  co_return std::optional<ShardInfo>(std::move(out));
}

awaitable<Result<std::vector<ShardInfo>>> MemMetaStore::read_index_shards(int64_t table_id, int64_t index_id,
                                                                          mysql::Deadline) {
  if (auto e = enter(StoreOp::read_index_shards)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  // By id first: the ids ascend with the inserts, as the database's do.
  std::vector<ShardInfo> out;
  for (const auto& [id, row] : shards_) {
    if (row.info.table_id != table_id || row.info.index_id != index_id) continue;
    out.push_back(row.info);
    out.back().stats = writer::common::ShardStats::create(out.back().get_total_estimated_bytes(), time_);
  }
  // The stable sort keeps the id order among shards with the same start key, so the older row
  // comes before the newer one.
  std::stable_sort(out.begin(), out.end(), [](const ShardInfo& a, const ShardInfo& b) {
    return a.range.start.to_bytes() < b.range.start.to_bytes();
  });
  co_return out;
}

// Three outcomes: an open job with this task id gives its existing id, a closed one gives the
// duplicate-key error, and otherwise a new job is made. The retries named in the error text are
// not carried out here.
awaitable<Result<uint64_t>> MemMetaStore::create_or_get_import_job(const import::JobMeta& job_meta) {
  if (auto e = enter(StoreOp::create_or_get_import_job)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  if (auto open = open_job(job_meta.zemra_task_id)) co_return *open;
  // The external task id is unique over all jobs, closed ones included: the
  // database store's insert conflicts on every retry.
  for (const auto& [id, j] : jobs_)
    if (j.meta.zemra_task_id == job_meta.zemra_task_id)
      co_return make_error(
          fmt::format("Failed to create or get import job, zemra_task_id={} retries={} error=Duplicate entry "
                      "'{}' for key "
                      "'idx_zemra_task_id'",
                      job_meta.zemra_task_id, kJobInsertRetries, job_meta.zemra_task_id));
  JobRow row{job_meta, "init", "init", ""};
  // A job id inside the passed meta is replaced by the next free one. It is copied to id before
  // the row is moved into the map.
  row.meta.job_id = next_job_id_++;
  uint64_t id = row.meta.job_id;
  jobs_.emplace(id, std::move(row));
  // The job exists despite this error. Repeating the call finds it as open and returns the same
  // id.
  if (auto e = take_lost_answer(StoreOp::create_or_get_import_job)) co_return std::unexpected(std::move(*e));
  co_return id;
}

// Moves the step without looking at the status, and an unknown task id is a success. A closed job
// gains nothing from it, since get_jobs_should_finish also checks the status.
awaitable<Status> MemMetaStore::finish_import_job_upload(const std::string& zemra_task_id) {
  if (auto e = enter(StoreOp::finish_import_job_upload)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  for (auto& [id, j] : jobs_)
    if (j.meta.zemra_task_id == zemra_task_id) j.step = "upload_finished";
  if (auto e = take_lost_answer(StoreOp::finish_import_job_upload)) co_return std::unexpected(std::move(*e));
  co_return Status{};
}

// An empty list is an error, while ids without a job are skipped silently. The present status is
// not looked at, in contrast to fail_import_job.
awaitable<Status> MemMetaStore::finish_import_job(const std::vector<uint64_t>& job_ids) {
  if (auto e = enter(StoreOp::finish_import_job)) co_return std::unexpected(std::move(*e));
  if (job_ids.empty()) co_return make_error("No job IDs provided to finish.");
  std::lock_guard lock(mu_);
  for (uint64_t id : job_ids) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) continue;
    it->second.status = "finished";
    it->second.step = "finish";
  }
  if (auto e = take_lost_answer(StoreOp::finish_import_job)) co_return std::unexpected(std::move(*e));
  co_return Status{};
}

awaitable<Result<std::vector<ImportJobStat>>> MemMetaStore::get_jobs_should_finish() {
  if (auto e = enter(StoreOp::get_jobs_should_finish)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  std::map<uint64_t, ImportJobStat> stats;
  // Entries are created from the jobs first, so a job that finished its upload without any task is
  // still reported.
  for (const auto& [id, j] : jobs_)
    if (j.step == "upload_finished" && (j.status == "init" || j.status == "running")) stats[id].job_id = id;
  for (const auto& [tid, t] : tasks_) {
    auto s = stats.find(t.job_id);
    if (s == stats.end()) continue;
    // Counts tasks of any status. Three tasks of which one finished, one failed and one is running
    // give 3, 1 and 1, from which the caller can see that one is outstanding.
    ++s->second.task_count;
    if (t.status == "finish") ++s->second.finished_task_count;
    if (t.status == "failed") ++s->second.failed_task_count;
  }
  std::vector<ImportJobStat> out;
  for (auto& [id, s] : stats) out.push_back(s);
  co_return out;
}

// Needs an open job for the task id, since the job supplies the table, the indexes and the job id
// of the new tasks.
awaitable<Status> MemMetaStore::add_import_task(const std::string& zemra_task_id, import::TaskParams params) {
  if (auto e = enter(StoreOp::add_import_task)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  auto open = open_job(zemra_task_id);
  if (!open)
    co_return make_error(
        fmt::format("Import - Failed to find job_meta for add_task, zemra_task_id={}", zemra_task_id));
  const import::JobMeta& jm = jobs_.at(*open).meta;
  // Makes a repeated call harmless: if a task of this job has the same start key, end key and
  // location, nothing is added. A caller whose first answer was lost can therefore send the same
  // parameters again.
  for (const auto& [id, t] : tasks_)
    if (t.job_id == jm.job_id && t.params.start_key == params.start_key &&
        t.params.end_key == params.end_key && t.params.location == params.location)
      co_return Status{};  // added before
  // One set of parameters may become several tasks, each with its own id. params is moved from
  // here, so the comparison above has to come first.
  for (auto& t :
       import::TaskParams::split_with_job_info(std::move(params), jm.table_id, jm.index_ids, jm.job_id)) {
    uint64_t id = next_task_id_++;
    tasks_.emplace(id, TaskRow{id, jm.job_id, std::move(t), "init", "", std::nullopt});
  }
  if (auto e = take_lost_answer(StoreOp::add_import_task)) co_return std::unexpected(std::move(*e));
  co_return Status{};
}

namespace {
// The hand-over a summary names, as the database store reads it: empty when
// it names none or cannot be read.
std::string handover_of(const std::optional<std::string>& summary) {
  // A missing summary, an unreadable one and one without a hand-over all give an empty string, so
  // comparisons need not tell them apart.
  if (!summary) return {};
  std::optional<import_task::ImportTaskHolder> h = import_task::read_holder(*summary);
  return h && h->handover ? *h->handover : std::string();
}
// The reverse of handover_of: an empty string is written as no token, and reads back as an empty
// string.
std::optional<std::string> token_of(std::string handover) {
  if (handover.empty()) return std::nullopt;
  return handover;
}
}  // namespace

// Hands out one waiting task and marks it running in the same locked step, so two callers cannot
// get the same one. With nothing to hand out the result is an empty value, not an error.
awaitable<Result<std::optional<import::Task>>> MemMetaStore::next_import_task(std::string dispatcher,
                                                                              std::string handover) {
  if (auto e = enter(StoreOp::next_import_task)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  for (auto& [id, t] : tasks_) {
    if (t.status != "init") continue;
    // Only tasks of open jobs: a job closed as failed adds no more fragments.
    auto j = jobs_.find(t.job_id);
    if (j == jobs_.end() || !is_open(j->second)) continue;
    // The first task taken moves its job from "init" to "running"; both count as open.
    if (j->second.status == "init") j->second.status = "running";
    t.status = "running";
    // Records who took the task, with no worker and no outcome yet. Moving the arguments inside
    // the loop is fine because the function returns in this same pass.
    t.summary = import_task::holder_summary(
        {std::move(dispatcher), std::string(), std::nullopt, token_of(std::move(handover))});
    // The task is already marked running although the caller does not learn its id. It can be
    // found again with running_import_tasks under the same dispatcher.
    if (auto e = take_lost_answer(StoreOp::next_import_task)) co_return std::unexpected(std::move(*e));
    co_return import::Task{t.task_id, t.job_id, t.params};
  }
  co_return std::nullopt;
}

// An unknown id is ignored and the earlier status is not checked, so a success reported after a
// failure still ends in "finish".
awaitable<Status> MemMetaStore::import_task_build_success(uint64_t task_id) {
  if (auto e = enter(StoreOp::import_task_build_success)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  if (auto it = tasks_.find(task_id); it != tasks_.end()) it->second.status = "finish";
  if (auto e = take_lost_answer(StoreOp::import_task_build_success)) co_return std::unexpected(std::move(*e));
  co_return Status{};
}

awaitable<Status> MemMetaStore::import_task_build_fail(uint64_t task_id, std::string error_message) {
  if (auto e = enter(StoreOp::import_task_build_fail)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  // A finished task is not turned into a failed one, so a late failure report leaves it alone and
  // still returns success.
  if (auto it = tasks_.find(task_id); it != tasks_.end() && it->second.status != "finish") {
    it->second.status = "failed";
    it->second.error_message = import_task::fit_error_message(std::move(error_message));
  }
  if (auto e = take_lost_answer(StoreOp::import_task_build_fail)) co_return std::unexpected(std::move(*e));
  co_return Status{};
}

awaitable<Status> MemMetaStore::return_import_task(uint64_t task_id, std::string handover) {
  if (auto e = enter(StoreOp::return_import_task)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  // The hand-over must match the one the task was taken with, so a late return by an earlier
  // holder cannot put back a task that somebody else runs by now. A mismatch changes nothing and
  // is still a success. For a task without a readable summary the matching token is the empty one.
  if (auto it = tasks_.find(task_id);
      it != tasks_.end() && it->second.status == "running" && handover_of(it->second.summary) == handover) {
    it->second.status = "init";
    // Clearing the summary removes the old holder, and next_import_task writes a new one when the
    // task is taken again.
    it->second.summary.reset();
  }
  if (auto e = take_lost_answer(StoreOp::return_import_task)) co_return std::unexpected(std::move(*e));
  co_return Status{};
}

// Notes which worker the task is being sent to. Dispatcher and hand-over must be those on record;
// the worker on record is not compared, so a repeated call can name another one and sets the
// outcome back to sent.
awaitable<Status> MemMetaStore::set_import_task_worker(uint64_t task_id, std::string dispatcher,
                                                       std::string worker, std::string handover) {
  if (auto e = enter(StoreOp::set_import_task_worker)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  std::optional<import_task::ImportTaskHolder> holder;
  // holder stays empty for a task that is unknown, not running, or without a readable summary, so
  // one test below covers all these cases.
  if (it != tasks_.end() && it->second.status == "running" && it->second.summary)
    holder = import_task::read_holder(*it->second.summary);
  if (!holder || holder->dispatcher != dispatcher || holder->handover.value_or("") != handover)
    co_return make_error(fmt::format("import task_id={} is not running under dispatcher {:?}", task_id,
                                     debug_fmt::dbg(dispatcher)));
  it->second.summary =
      import_task::holder_summary({std::move(dispatcher), std::move(worker),
                                   std::string(import_task::kOutcomeSent), token_of(std::move(handover))});
  if (auto e = take_lost_answer(StoreOp::set_import_task_worker)) co_return std::unexpected(std::move(*e));
  co_return Status{};
}

// Moves the outcome from sent to accepted for exactly the dispatcher, worker and hand-over on
// record. Anything else yields false and leaves the summary as it was.
awaitable<Result<bool>> MemMetaStore::set_import_task_accepted(uint64_t task_id, std::string dispatcher,
                                                               std::string worker, std::string handover) {
  if (auto e = enter(StoreOp::set_import_task_accepted)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  std::optional<import_task::ImportTaskHolder> holder;
  if (it != tasks_.end() && it->second.status == "running" && it->second.summary)
    holder = import_task::read_holder(*it->second.summary);
  // Since the outcome must still be sent, a second call after a successful one returns false. That
  // includes a retry after a lost answer, so false does not prove that the task was not accepted.
  if (!holder || holder->dispatcher != dispatcher || holder->worker != worker ||
      holder->outcome != import_task::kOutcomeSent || holder->handover.value_or("") != handover)
    co_return false;
  it->second.summary = import_task::holder_summary({std::move(dispatcher), std::move(worker),
                                                    std::string(import_task::kOutcomeAccepted),
                                                    token_of(std::move(handover))});
  if (auto e = take_lost_answer(StoreOp::set_import_task_accepted)) co_return std::unexpected(std::move(*e));
  co_return true;
}

awaitable<Result<std::vector<RunningImportTask>>> MemMetaStore::running_import_tasks(std::string dispatcher) {
  if (auto e = enter(StoreOp::running_import_tasks)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  std::vector<RunningImportTask> out;
  for (const auto& [id, t] : tasks_) {
    if (t.status != "running") continue;
    std::optional<import_task::ImportTaskHolder> holder;
    if (t.summary) holder = import_task::read_holder(*t.summary);
    // Skips a task only when its holder is readable and names another dispatcher. A running task
    // with a missing or unreadable summary goes to whoever asks, so it does not drop out of sight.
    if (holder && holder->dispatcher != dispatcher) continue;
    out.push_back(RunningImportTask{import::Task{t.task_id, t.job_id, t.params}, t.summary});
  }
  co_return out;
}

// Lists the running tasks of all dispatchers, with the raw summary so that the caller can read the
// holder itself.
awaitable<Result<std::vector<RunningImportTask>>> MemMetaStore::every_running_import_task() {
  if (auto e = enter(StoreOp::every_running_import_task)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  std::vector<RunningImportTask> out;
  for (const auto& [id, t] : tasks_)
    if (t.status == "running")
      out.push_back(RunningImportTask{import::Task{t.task_id, t.job_id, t.params}, t.summary});
  co_return out;
}

// Closes the listed jobs as failed. Their tasks keep their status, but waiting ones are no longer
// handed out, because next_import_task skips closed jobs.
awaitable<Status> MemMetaStore::fail_import_job(const std::vector<uint64_t>& job_ids,
                                                std::string error_message) {
  if (auto e = enter(StoreOp::fail_import_job)) co_return std::unexpected(std::move(*e));
  if (job_ids.empty()) co_return make_error("No job IDs provided to fail.");
  std::lock_guard lock(mu_);
  for (uint64_t id : job_ids) {
    auto it = jobs_.find(id);
    // Unknown and closed jobs are passed over, so a finished job stays finished and an earlier
    // failure keeps its first message.
    if (it == jobs_.end() || !is_open(it->second)) continue;
    it->second.status = "failed";
    it->second.error_message = import_task::fit_error_message(error_message);
  }
  if (auto e = take_lost_answer(StoreOp::fail_import_job)) co_return std::unexpected(std::move(*e));
  co_return Status{};
}

// Like fail_import_job but found by the external task id. No open job under that id is still a
// success.
awaitable<Status> MemMetaStore::fail_import_job_upload(const std::string& zemra_task_id,
                                                       std::string error_message) {
  if (auto e = enter(StoreOp::fail_import_job_upload)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(mu_);
  for (auto& [id, j] : jobs_) {
    if (j.meta.zemra_task_id != zemra_task_id || !is_open(j)) continue;
    j.status = "failed";
    j.error_message = import_task::fit_error_message(error_message);
  }
  if (auto e = take_lost_answer(StoreOp::fail_import_job_upload)) co_return std::unexpected(std::move(*e));
  co_return Status{};
}

}  // namespace nusk::meta::store
