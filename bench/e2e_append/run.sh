#!/usr/bin/env bash
# Appends end to end on the running binary against the raw UPDATE rate of
# the same database. Starts a private MariaDB and etcd unless
# NUSK_TEST_MYSQL_URL and NUSK_TEST_ETCD_ENDPOINT are set; extra arguments go
# to driver.py (--seconds, --procs, --streams, --runners, --pool, --h2load,
# --server-cpus).
#   bench/e2e_append/run.sh [driver args]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUSK_BENCH=ON >/dev/null
cmake --build build -j4 --target meta_service_server bench_store
source scripts/services.sh
services_unless_given nusk-e2e-append
# The raw rate: single-row UPDATE transactions on 16 connections.
raw=$(build/bin/bench_store --benchmark_filter='BM_Update/16' 2>/dev/null | sed -n 's/.*16 connections: raw \([0-9.]*\) tx\/s.*/\1/p')
[[ -n $raw ]] || { echo "bench_store gave no raw rate" >&2; exit 1; }
/usr/bin/python3 "$here/driver.py" "$raw" "$@"
