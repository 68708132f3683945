#pragma once
// Group commit of shard row updates. Every append and compaction commits one
// guarded update of its shard's row; updates of different shards that wait
// at the same moment are written in one transaction on one connection (one
// round trip for the statements, one COMMIT), and each is answered with its
// own outcome, exactly as if it had run alone (shard::run_row_updates).
// The updates of one shard come one after another from the task that holds
// the shard; should two wait at once, the second waits until the first is
// answered, so a shard's updates are never written out of order.
// An update given a deadline (mysql::Deadline) is answered by it: one
// still waiting then is taken out of the queue unwritten, and a batch is
// written under the earliest deadline of its updates.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/runtime/oneshot.hpp"
#include "src/common/connection_pool.hpp"
#include "src/meta/store/shard.hpp"

namespace nusk::meta::store::shard {

class UpdateBatcher : public std::enable_shared_from_this<UpdateBatcher> {
 public:
  struct Options {
    // Batches written at the same time, each on a connection of its own;
    // updates that arrive while all are busy wait and go together in the
    // next. Fewer batches than connections leave room to the other
    // statements of the store.
    size_t concurrent = 4;
    // The most updates in one transaction.
    size_t max_batch = 64;
  };
  // What one update came to, with the client pool of the connection it ran
  // on (for the read-back of an unknown COMMIT outcome; null when it never
  // reached a connection).
  struct Outcome {
    Result<uint64_t> affected;
    std::shared_ptr<mysql::Pool> pool;
  };

  static std::shared_ptr<UpdateBatcher> create(common::connection_pool::ZemraConnectionPool pool,
                                               Options options);

  // Queues `update` and waits for its outcome; starts a batch on the
  // caller's executor when fewer than `concurrent` are being written. With
  // `deadline`, answered by then: still queued at the deadline, the update is
  // not written and fails (nothing of it stored).
  boost::asio::awaitable<Outcome> run(RowUpdate update, mysql::Deadline deadline = std::nullopt);

 private:
  struct Waiting {
    RowUpdate update;
    mysql::Deadline deadline;
    uint64_t id = 0;
    rt::OneshotSender<Outcome> reply;
  };
  // At an update's deadline: takes it out of the queue, if it still waits
  // there, and answers it.
  void expire(uint64_t id);
  UpdateBatcher(common::connection_pool::ZemraConnectionPool pool, Options options)
      : pool_(std::move(pool)), options_(options) {}
  // Writes batches until nothing waits.
  boost::asio::awaitable<void> write_batches();
  std::vector<Waiting> take_batch();
  void done_with(const std::vector<Waiting>& batch);

  common::connection_pool::ZemraConnectionPool pool_;
  Options options_;
  std::mutex mu_;
  std::deque<Waiting> waiting_;
  std::unordered_set<uint64_t> in_flight_;  // shards of the batches being written
  size_t writing_ = 0;
  uint64_t next_id_ = 0;
};

}  // namespace nusk::meta::store::shard
