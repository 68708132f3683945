// Options the allocator reads at start: heap profiling is built into the
// process but stays inactive until the status server switches it on.
// Background threads return freed pages to the system after the decay time
// even when nothing allocates any more: without them an idle service keeps
// the pages freed after a burst (the start-up restore frees about a third
// of the peak) resident.
#include <jemalloc/jemalloc.h>

extern "C" {
const char* malloc_conf = "prof:true,prof_active:false,background_thread:true";
}
