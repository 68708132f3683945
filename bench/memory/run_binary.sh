#!/usr/bin/env bash
# Memory of the running binary with 100,000 restored shards and 1,000
# heartbeating workers (binary.py). Starts a private MariaDB and etcd unless
# NUSK_TEST_MYSQL_URL and NUSK_TEST_ETCD_ENDPOINT are set; extra arguments go
# to binary.py (--shards, --workers).
#   bench/memory/run_binary.sh [--shards N] [--workers W]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j4 --target meta_service_server
if [[ -z ${NUSK_TEST_MYSQL_URL:-} || -z ${NUSK_TEST_ETCD_ENDPOINT:-} ]]; then
  work=$(mktemp -d /tmp/nusk-memory.XXXXXX)
  source scripts/services.sh
  trap 'stop_services; rm -rf "$work"' EXIT
  start_mariadb "$work"
  start_etcd "$work"
  source scripts/mariadb-schema.sh
  apply_mariadb_schema "$NUSK_TEST_MYSQL_PORT" nusk
fi
/usr/bin/python3 "$here/binary.py" "$@"
