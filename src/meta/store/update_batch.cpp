#include "src/meta/store/update_batch.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace nusk::meta::store::shard {

namespace asio = boost::asio;

std::shared_ptr<UpdateBatcher> UpdateBatcher::create(common::connection_pool::ZemraConnectionPool pool,
                                                     Options options) {
  options.concurrent = std::max<size_t>(options.concurrent, 1);
  options.max_batch = std::max<size_t>(options.max_batch, 1);
  return std::shared_ptr<UpdateBatcher>(new UpdateBatcher(std::move(pool), options));
}

namespace {

Error not_written() {
  return Error("update_shard: not written, the call's deadline passed while it waited for a batch");
}

// The wait for an update's deadline, cancelled once the update is answered
// (only while it has not ended: its timer may be gone then).
struct DeadlineWait {
  std::mutex m;
  bool ended = false;
  asio::cancellation_signal signal;
};

}  // namespace

asio::awaitable<UpdateBatcher::Outcome> UpdateBatcher::run(RowUpdate update, mysql::Deadline deadline) {
  auto [tx, rx] = rt::oneshot<Outcome>();
  bool start = false;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    waiting_.push_back(Waiting{std::move(update), deadline, id, std::move(tx)});
    if (writing_ < options_.concurrent) {
      ++writing_;
      start = true;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<DeadlineWait> expiry;
  if (deadline) {
    expiry = std::make_shared<DeadlineWait>();
    std::weak_ptr<UpdateBatcher> weak = shared_from_this();
    pool_.time()->wait_until(*deadline, ex, expiry->signal.slot(),
                             [expiry, weak, id](boost::system::error_code ec) {
                               {
                                 std::lock_guard g(expiry->m);
                                 expiry->ended = true;
                               }
                               if (ec) return;
                               if (auto self = weak.lock()) self->expire(id);
                             });
  }
  if (start) asio::co_spawn(ex, shared_from_this()->write_batches(), asio::detached);
  // The caller's cancellation does not reach the wait: once queued, the
  // update may be committed, and the caller must learn whether it was.
  auto wait = [rx = std::move(rx)]() mutable -> asio::awaitable<std::optional<Outcome>> {
    co_return co_await rx.recv();
  };
  std::optional<Outcome> got = co_await asio::co_spawn(
      ex, std::move(wait), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (expiry) {
    std::lock_guard g(expiry->m);
    if (!expiry->ended) expiry->signal.emit(asio::cancellation_type::terminal);
  }
  if (!got) co_return Outcome{make_error("update_shard: the update was dropped before it ran"), nullptr};
  co_return std::move(*got);
}

void UpdateBatcher::expire(uint64_t id) {
  rt::OneshotSender<Outcome> reply;
  {
    std::lock_guard lock(mu_);
    // The queue stays in the order of the ids.
    auto it = std::lower_bound(waiting_.begin(), waiting_.end(), id,
                               [](const Waiting& w, uint64_t v) { return w.id < v; });
    if (it == waiting_.end() || it->id != id) return;  // in a batch, or answered
    reply = std::move(it->reply);
    waiting_.erase(it);
  }
  reply.send(Outcome{std::unexpected(not_written()), nullptr});
}

std::vector<UpdateBatcher::Waiting> UpdateBatcher::take_batch() {
  std::vector<Waiting> batch;
  std::vector<rt::OneshotSender<Outcome>> late;
  const rt::MonoTime now = pool_.time()->mono_now();
  std::unique_lock lock(mu_);
  for (auto it = waiting_.begin(); it != waiting_.end() && batch.size() < options_.max_batch;) {
    // Past its deadline (its wait is about to take it out): not written.
    if (it->deadline && *it->deadline <= now) {
      late.push_back(std::move(it->reply));
      it = waiting_.erase(it);
      continue;
    }
    // An update of a shard being written waits; the batch that holds the
    // shard takes it when it is done.
    if (!in_flight_.insert(it->update.shard_id).second) {
      ++it;
      continue;
    }
    batch.push_back(std::move(*it));
    it = waiting_.erase(it);
  }
  if (batch.empty()) --writing_;
  lock.unlock();
  for (auto& reply : late) reply.send(Outcome{std::unexpected(not_written()), nullptr});
  return batch;
}

void UpdateBatcher::done_with(const std::vector<Waiting>& batch) {
  std::lock_guard lock(mu_);
  for (const Waiting& w : batch) in_flight_.erase(w.update.shard_id);
}

asio::awaitable<void> UpdateBatcher::write_batches() {
  auto self = shared_from_this();  // the batches outlive the store's last caller
  // Started from inside an update's call: let the updates that are ready to
  // run on this thread queue before the first batch is taken.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  for (;;) {
    std::vector<Waiting> batch = take_batch();
    if (batch.empty()) co_return;
    // The batch ends by the earliest deadline among its updates.
    mysql::Deadline deadline;
    for (const Waiting& w : batch)
      if (w.deadline && (!deadline || *w.deadline < *deadline)) deadline = w.deadline;
    auto conn = co_await pool_.get_conn(deadline);
    if (!conn) {
      done_with(batch);
      for (Waiting& w : batch) w.reply.send(Outcome{std::unexpected(conn.error()), nullptr});
      continue;
    }
    // The statements go with the call: answered at its deadline, the batch
    // moves on while the call may still run on the pool's thread.
    auto updates = std::make_shared<std::vector<RowUpdate>>();
    updates->reserve(batch.size());
    // Moved out: a moved RowUpdate keeps its shard_id, which done_with reads.
    for (Waiting& w : batch) updates->push_back(std::move(w.update));
    auto txn = [updates](mysql::Connection& c) -> Result<std::vector<Result<uint64_t>>> {
      std::vector<const RowUpdate*> rows;
      rows.reserve(updates->size());
      for (const RowUpdate& u : *updates) rows.push_back(&u);
      return run_row_updates(c, rows);
    };
    // Read first: a call given up at its deadline takes the connection along.
    std::shared_ptr<mysql::Pool> pool = conn->pool();
    auto ran = co_await conn->blocking<Result<std::vector<Result<uint64_t>>>>(std::move(txn));
    // Back to the pool before the answers wake their callers, so that a
    // read-back among them finds the connection free.
    *conn = mysql::PooledConn();
    done_with(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      Result<uint64_t> one = ran ? std::move((*ran)[i]) : Result<uint64_t>(std::unexpected(ran.error()));
      batch[i].reply.send(Outcome{std::move(one), pool});
    }
  }
}

}  // namespace nusk::meta::store::shard
