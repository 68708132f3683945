#pragma once
// Heap profiling through the allocator's profiler, and the one-profile-at-a-
// time lock that CPU profiling shares.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "src/status_server/http.hpp"
#include "src/status_server/router.hpp"

namespace nusk::status_server {

namespace profile {
inline constexpr std::string_view kTarget = "nusk::status_server::profile";
}  // namespace profile

// Held while a CPU profile or a periodic heap profile runs; taken without
// waiting.
class ProfileLock {
 public:
  ProfileLock(ProfileLock&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  ProfileLock& operator=(ProfileLock&&) = delete;
  ~ProfileLock();
  // The lock, or the error "Already in Profiling".
  static Result<ProfileLock> try_lock();

 private:
  ProfileLock() : held_(true) {}
  bool held_;
};

// Periodic heap dumps: the interval is bounded, and a run keeps only the most
// recent dumps.
inline constexpr uint64_t kMaxHeapDumpIntervalSecs = 24 * 3600;
inline constexpr int kMaxKeptHeapDumps = 100;

// The threads of the status port's blocking work (heap dumps and their
// rendering, symbol lookups): never an io thread shared with gRPC.
boost::asio::thread_pool& blocking_pool();

// How long the heap-profile renderer (jeprof) may run before it is killed.
inline constexpr std::chrono::milliseconds kHeapRenderLimit{120'000};
// Runs /usr/bin/perl on the script (fed on its standard input) with `args`,
// with only its standard streams open, killed at `limit` or by
// end_heap_renderers(); the standard output on success.
Result<std::string> run_perl(std::string_view script, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit);
// The renderer's output as its failure shows it: quoted, or "invalid utf8"
// when it is not well-formed UTF-8 text.
std::string output_debug(const std::string& s);
// Ends the renderers running now (the stop of the status server).
void end_heap_renderers();

// Heap dump on demand: 200 with the dump (or jeprof's rendering), 500 on a
// failure.
boost::asio::awaitable<StatusResponse> dump_heap_prof_to_resp(StatusRequest req);
boost::asio::awaitable<StatusResponse> activate_heap_prof(StatusRequest req, RouteContext ctx);
StatusResponse deactivate_heap_prof();
StatusResponse list_heap_prof();
StatusResponse set_profile_active(bool val);

// Stops a running periodic heap profile and deletes its dumps; whether one
// was running.
bool deactivate_heap_profile();
// (path, ctime in local time) of the running profile's dumps, newest first.
Result<std::vector<std::pair<std::string, std::string>>> list_heap_profiles();

}  // namespace nusk::status_server
