#pragma once

namespace nusk::common::server_util {

// Registers the allocator statistics collector (namespace "nusk") in the
// default registry; a failure is logged and start-up goes on without it.
void initial_metric();

}  // namespace nusk::common::server_util
