#!/usr/bin/env bash
# Runs one test process and, when it ends other than with status 0, says how
# on stderr: a process that dies before it prints anything otherwise leaves
# CTest's log with no clue. A signal is raised again, so that CTest still
# reports the test as killed by it.
"$@"
status=$?
[[ $status -eq 0 ]] && exit 0
if ((status > 128)); then
  sig=$((status - 128))
  echo "test process $1: killed by signal $sig ($(kill -l "$sig" 2>/dev/null || echo '?'))" >&2
  trap - "$sig" 2>/dev/null
  kill -s "$sig" $$ 2>/dev/null
fi
echo "test process $1: exit status $status" >&2
exit "$status"
