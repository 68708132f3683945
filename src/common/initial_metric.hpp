#pragma once
// The process-wide metrics a server registers once at start-up, beside the
// ones each module registers itself: the allocator's statistics.

namespace nusk::common::server_util {

// Registers the allocator statistics collector (namespace "nusk") in the
// default registry; a failure is logged and start-up goes on without it.
void initial_metric();

}  // namespace nusk::common::server_util
