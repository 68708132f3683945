#pragma once
// Thin controls of the allocator's heap profiler and statistics. Without
// jemalloc (sanitizer builds) every control fails with the allocator error
// "jemalloc is not the process allocator" and the statistics are empty.

#include <string>
#include <string_view>

#include "components/quarn_alloc/error.hpp"
#include "src/status_server/http.hpp"

namespace nusk::status_server::prof_utils {

inline constexpr std::string_view kTarget = "nusk::status_server::prof_utils";

using quarn_alloc::error::ProfResult;

// "prof.active".
ProfResult<bool> is_prof_active();
ProfResult<void> activate_prof();
ProfResult<void> deactivate_prof();
// Writes a heap profile to `path` ("prof.dump").
ProfResult<void> dump_prof(const std::string& path);
// Purges every arena.
void jeprof_purge_arena();

}  // namespace nusk::status_server::prof_utils

namespace nusk::status_server::jemalloc_utils {
// The allocator's statistics report as JSON.
std::string get_malloc_stats();
}  // namespace nusk::status_server::jemalloc_utils

namespace nusk::status_server {
// GET /debug/pprof/cmdline: every argument followed by a NUL byte.
StatusResponse get_cmdline();
}  // namespace nusk::status_server
