#!/usr/bin/env bash
# The compilers' launcher (top-level CMakeLists.txt): runs the compile and
# names, in its diagnostics, each project header by its source path instead
# of its link in the build folder's include roots (headers/<library>/...,
# cmake/nusk.cmake), so that errors and editors lead to the file to edit.
# The compiler opens a header through the include root that shows it and
# names it so; no compiler option resolves the link for a header of the
# project. Only the text of stderr changes: the exit status, stdout and the
# dependency files are the compiler's.
#   source_paths.sh BUILD_DIR SOURCE_DIR COMMAND...
set -uo pipefail
build=$1 source=$2
shift 2
# Paths reach the compiler absolute, or relative to the build folder when
# ccache rewrites those below its base folder (CCACHE_BASEDIR).
rel=$(realpath -m --relative-to="$build" "$source")
{
  "$@" 2>&1 1>&3 3>&- | sed -E \
    -e "s#${build//#/\\#}/headers/[^/]+/#${source//#/\\#}/#g" \
    -e "s#(^|[^A-Za-z0-9_./-])headers/[^/ ]+/((src|platform|components|tests|bench)/)#\\1${rel//#/\\#}/\\2#g" >&2
  status=${PIPESTATUS[0]}
} 3>&1
exit "$status"
