// Preloaded into the compilers and linkers of the build (CMakeLists.txt, the
// launchers): every large anonymous mapping they make is advised into
// transparent huge pages. On machines whose kernel gives huge pages only when
// asked (transparent_hugepage=madvise) and whose page faults are dear (on this
// kind of virtual machine each 4 KiB fault costs about 11 us), g++ spends a
// tenth of a unit's time faulting in its garbage-collected heap, which it maps
// in pieces of 2 MiB itself, past the reach of glibc's own huge-page tunable.
// Nothing but the advice changes: the mapping, its contents and the program's
// output are the same, and where huge pages are off the advice is a no-op.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);

static mmap_fn next_mmap;

// A huge page is 2 MiB on x86-64; smaller mappings cannot hold one.
enum { huge_page_size = 2 << 20 };

static mmap_fn resolve(void) {
  mmap_fn fn = __atomic_load_n(&next_mmap, __ATOMIC_ACQUIRE);
  if (!fn) {
    fn = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
    __atomic_store_n(&next_mmap, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

__attribute__((constructor)) static void init(void) { resolve(); }

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  void* p = resolve()(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && length >= huge_page_size) {
    madvise(p, length, MADV_HUGEPAGE);
  }
  return p;
}

// The same entry under its large-file name (one function on 64-bit glibc).
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
    __attribute__((alias("mmap")));
