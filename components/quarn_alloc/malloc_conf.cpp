// Options the allocator reads at start: heap profiling is built into the
// process but stays inactive until the status server switches it on.
#include <jemalloc/jemalloc.h>

extern "C" {
const char* malloc_conf = "prof:true,prof_active:false";
}
