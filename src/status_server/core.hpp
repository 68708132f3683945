#pragma once
// What the status port needs of the service core: the manual compaction
// entry of the shard task manager. The service core implements it; tests use
// a double.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "components/nusk_grpc/messages/schema.hpp"
#include "platform/base/error.hpp"

namespace nusk::status_server {

class StatusCore {
 public:
  virtual ~StatusCore() = default;

  // Sends one manual compaction task per shard of the index whose range
  // overlaps [start_key, end_key) (empty keys are unbounded) and waits for
  // every answer. The outcome is (Success, "") when every shard answered 0,
  // else (TryAgain, text); an error when the index is missing, a send failed
  // or a reply channel closed without an answer.
  virtual boost::asio::awaitable<Result<std::pair<grpc::ErrorCode, std::string>>>
  manual_schedule_compaction_by_shard(int64_t table_id, int64_t index_id, std::string start_key,
                                      std::string end_key, uint64_t level) = 0;
};

using StatusCoreHandle = std::shared_ptr<StatusCore>;

}  // namespace nusk::status_server
