#!/usr/bin/env bash
# The launcher of the build's compilers and linkers with NUSK_BUILD_HUGE_PAGES
# (top-level CMakeLists.txt): runs COMMAND with the library that advises the
# heaps they map themselves into huge pages (cmake/huge_pages.c) preloaded,
# after any library the caller preloads, and with glibc's tunable that does
# the same for malloc's heap. The caller's own tunables come after it, so
# that one of theirs that names the same tunable wins.
#   huge_pages.sh LIBRARY COMMAND...
lib=$1
shift
LD_PRELOAD=${LD_PRELOAD:+$LD_PRELOAD:}$lib \
  GLIBC_TUNABLES=glibc.malloc.hugetlb=1${GLIBC_TUNABLES:+:$GLIBC_TUNABLES} exec "$@"
