/*
 * Keeps two maps by index key, the creations left unfinished and the removals still to be sent,
 * and hands out the locks under which they change. A Room argument is never read and a Turn gives
 * only its key: both stand as proof that the caller holds the lock. The mutex covers just the map
 * access within one call.
 */
#include "src/meta/writer/shard_task_mgr/index_lifecycle.hpp"

namespace nusk::meta::writer::shard_task_mgr {

boost::asio::awaitable<IndexLifecycle::Turn> IndexLifecycle::take_turn(IndexKey key) {
  // The share comes first, so a call still queued for its index's turn already holds back the
  // whole room.
  rt::ReadGuard<int> room = co_await room_.read();
  rt::KeyedLock<IndexKey>::Guard turn = co_await turns_.lock(std::move(key));
  co_return Turn(std::move(room), std::move(turn));
}

void IndexLifecycle::creations_reset(const Room&) {
  std::lock_guard lock(mu_);
  creations_.clear();
}

std::vector<UnsentRemoval> IndexLifecycle::all_unsent_removals(const Room&) const {
  std::lock_guard lock(mu_);
  std::vector<UnsentRemoval> out;
  // Copied, not taken: the entries stay until removals_sent, so a failed send loses none.
  for (const auto& [key, unsent] : removals_) out.insert(out.end(), unsent.begin(), unsent.end());
  return out;
}

void IndexLifecycle::removals_sent(const Room&) {
  std::lock_guard lock(mu_);
  removals_.clear();
}

std::optional<PendingCreation> IndexLifecycle::pending_creation(const Turn& turn) const {
  std::lock_guard lock(mu_);
  auto it = creations_.find(turn.key());
  if (it == creations_.end()) return std::nullopt;
  return it->second;
}

void IndexLifecycle::creation_begun(const Turn& turn) {
  std::lock_guard lock(mu_);
  creations_[turn.key()] = PendingCreation{};
}

void IndexLifecycle::creation_stopped(const Turn& turn, PendingCreation reached) {
  std::lock_guard lock(mu_);
  creations_[turn.key()] = std::move(reached);
}

void IndexLifecycle::creation_done(const Turn& turn) {
  std::lock_guard lock(mu_);
  creations_.erase(turn.key());
}

void IndexLifecycle::shard_removed(const Turn& turn, const fts_index::ShardRef& shard) {
  std::lock_guard lock(mu_);
  auto it = creations_.find(turn.key());
  // Reset, not erased, so that pending_creation still finds a creation to go on with.
  if (it != creations_.end() && it->second.shard == shard) it->second = PendingCreation{};
}

std::vector<UnsentRemoval> IndexLifecycle::take_unsent_removals(const Turn& turn) {
  std::lock_guard lock(mu_);
  auto it = removals_.find(turn.key());
  if (it == removals_.end()) return {};
  std::vector<UnsentRemoval> out = std::move(it->second);
  // The caller now holds the only copy and must hand back through removals_unsent what fails
  // again.
  removals_.erase(it);
  return out;
}

void IndexLifecycle::removals_unsent(const Turn& turn, const std::vector<UnsentRemoval>& unsent) {
  // Returning here keeps operator[] from leaving an empty entry.
  if (unsent.empty()) return;
  std::lock_guard lock(mu_);
  std::vector<UnsentRemoval>& slot = removals_[turn.key()];
  slot.insert(slot.end(), unsent.begin(), unsent.end());
}

}  // namespace nusk::meta::writer::shard_task_mgr
