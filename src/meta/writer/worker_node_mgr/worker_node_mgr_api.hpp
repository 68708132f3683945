#pragma once
// What the shard scheduling side needs of the worker node manager.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "src/meta/writer/worker_node_task/worker_node_task.hpp"

namespace nusk::meta::writer::worker_node_mgr {

class WorkerNodeMgrApi {
 public:
  virtual ~WorkerNodeMgrApi() = default;

  // Hands the additions and removals to the proxy of the worker `addr` and
  // waits for its answer; an error when the manager, the proxy or the reply
  // channel fails.
  virtual boost::asio::awaitable<Status> send_modify_shard(
      std::string addr, std::vector<worker_node_task::ModifyShardTaskAdd> adds,
      std::vector<worker_node_task::ModifyShardTaskRemove> removes) = 0;
  // The next worker in rotation over the registered ones; none when empty.
  virtual boost::asio::awaitable<std::optional<std::string>> select_worker_node_addr() = 0;
  // Whether `addr` is a registered worker (an empty address never is).
  virtual boost::asio::awaitable<bool> is_worker_registered(std::string addr) = 0;
  // Whether `addr` is a registered worker with the shard on its schedule.
  virtual boost::asio::awaitable<bool> holds_shard(std::string addr, uint64_t shard_id) = 0;
  // Whether this instance may act as the leader now (a ready term held);
  // always, unless the manager is told of a leadership.
  virtual boost::asio::awaitable<bool> leading() { co_return true; }
  // Makes sure the worker `addr` has a proxy, creating it when unknown.
  virtual boost::asio::awaitable<Status> send_create_worker_node(std::string addr) = 0;

  // Hands the compaction to the proxy of the shard's writer, which tracks it
  // and asks the worker; waits until the proxy has taken it (not for the
  // compaction's end). An error when no proxy took it over.
  virtual boost::asio::awaitable<Status> send_add_compaction(
      const shard_info::ShardInfo& shard, const worker_node_task::CompactionState& compaction) = 0;
};

}  // namespace nusk::meta::writer::worker_node_mgr
