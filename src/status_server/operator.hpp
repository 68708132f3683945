#pragma once
// The operator command of the status port: manual compaction of the shards of
// an index that overlap a key range.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "src/status_server/core.hpp"
#include "src/status_server/http.hpp"

namespace nusk::status_server::operators {

inline constexpr std::string_view kTarget = "nusk::status_server::operator";

// The decoded key of "start_key" (start) or "end_key", or the 400 answer.
std::variant<std::string, StatusResponse> make_range_bound(std::string_view query, bool start);

// "/op/meta/compact_range": never fails, every outcome is a response.
boost::asio::awaitable<StatusResponse> compact_range(StatusCoreHandle core, StatusRequest req);

}  // namespace nusk::status_server::operators
