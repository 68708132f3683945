#pragma once
// The room of index creations and removals: the turn of each index, which
// every CreateIndex and DropIndex takes on arrival and holds to its answer,
// so that the calls of one index run one after the other in the order they
// came; what a creation left unfinished (for the next CreateIndex of the
// index to go on from); and the removals a worker did not take (for the next
// DropIndex to send again). The state of an index changes only by the named
// transitions below, each made by the holder of the index's turn.
//
// Every turn is also a share of the room: reading the store again for a won
// leader term takes the whole room, so that it waits for the creations and
// removals under way and holds back those that arrive until the map is the
// store's again.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/keyed_lock.hpp"
#include "platform/runtime/rwlock.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"

namespace nusk::meta::writer::shard_task_mgr {

// (table id, index id)
using IndexKey = std::pair<int64_t, int64_t>;

// How far a creation came before it stopped.
struct PendingCreation {
  fts_index::ShardRef shard;  // the first shard, once stored and in the map
  bool placed = false;        // on its worker's schedule
  bool tried = false;         // a placement failed: choose the worker again
};

// A shard removal a worker has not taken yet: (worker, shard id).
using UnsentRemoval = std::pair<std::string, uint64_t>;

class IndexLifecycle {
 public:
  class Turn {
   public:
    const IndexKey& key() const { return key_.key(); }

   private:
    friend class IndexLifecycle;
    Turn(rt::ReadGuard<int> room, rt::KeyedLock<IndexKey>::Guard key)
        : room_(std::move(room)), key_(std::move(key)) {}
    // Declared first, so that the index's turn goes before the room's share.
    rt::ReadGuard<int> room_;
    rt::KeyedLock<IndexKey>::Guard key_;
  };
  // The whole room: no turn is held while it is.
  using Room = rt::WriteGuard<int>;

  // Waits behind the calls of the index that came before. The turn heads the
  // writer side's lock order (fts_index.hpp): it is taken with no other lock
  // held, and by nothing but creations and removals.
  boost::asio::awaitable<Turn> take_turn(IndexKey key);
  // Waits for every turn held to go; the turns asked for meanwhile wait for
  // the room. Taken with no other lock held.
  boost::asio::awaitable<Room> take_room() { return room_.write(); }
  // The map is being read again from the store (under the room): no
  // creation is left to go on with, as the records it reached are not the
  // map's any more (the next CreateIndex finds what the store holds).
  void creations_reset(const Room& room);
  // The removals no worker took, of every index, to be sent with the
  // reading; and, once they are sent, their end.
  std::vector<UnsentRemoval> all_unsent_removals(const Room& room) const;
  void removals_sent(const Room& room);

  // The creation of the index left unfinished, if any.
  std::optional<PendingCreation> pending_creation(const Turn& turn) const;
  // A creation starts on an index with no shard: until it is done, the next
  // CreateIndex of the index goes on with it, also after this one was
  // dropped half-way.
  void creation_begun(const Turn& turn);
  // A creation stopped early at what it `reached`.
  void creation_stopped(const Turn& turn, PendingCreation reached);
  // The first shard is placed, tracked and announced (or the index is gone):
  // nothing is left to go on with.
  void creation_done(const Turn& turn);
  // A removal took `shard` out of the store and the map: an unfinished
  // creation holding it starts again from its first shard.
  void shard_removed(const Turn& turn, const fts_index::ShardRef& shard);

  // The removals of the index that a worker did not take, now handed to the
  // caller.
  std::vector<UnsentRemoval> take_unsent_removals(const Turn& turn);
  // Kept for the next removal of the index.
  void removals_unsent(const Turn& turn, const std::vector<UnsentRemoval>& unsent);

 private:
  rt::RwLock<int> room_{0};
  rt::KeyedLock<IndexKey> turns_;
  // Guards the two maps, which the turns of several indexes share; held
  // between awaits only.
  mutable std::mutex mu_;
  std::map<IndexKey, PendingCreation> creations_;
  std::map<IndexKey, std::vector<UnsentRemoval>> removals_;
};

}  // namespace nusk::meta::writer::shard_task_mgr
