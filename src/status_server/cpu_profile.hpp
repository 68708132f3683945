#pragma once
// CPU profiles of the whole process and the symbol lookup that pprof tools
// use.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"
#include "src/status_server/http.hpp"

namespace nusk::status_server {

// Bounds of GET /debug/pprof/profile; above them the answer is 400.
inline constexpr uint64_t kMaxCpuProfileSeconds = 300;

// `stopping` (may be null) ends a profile in progress with "timer canceled".
boost::asio::awaitable<StatusResponse> dump_cpu_prof_to_resp(
    StatusRequest req, rt::TimeRef time, std::shared_ptr<const rt::BroadcastReceiver<rt::Unit>> stopping);
StatusResponse get_symbol_count();
StatusResponse get_symbol(const StatusRequest& req);

// worker-10 -> worker, status_server_1 -> status-server-; a name that is not
// lower-case letters, "-", "_", " " and ":" followed by digits stays as it is.
std::string extract_thread_name(const std::string& name);

}  // namespace nusk::status_server
