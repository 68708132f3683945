#!/usr/bin/env bash
# Failover of the running binary with 100,000 stored shards (service.py).
# Starts a private MariaDB and etcd unless NUSK_TEST_MYSQL_URL and
# NUSK_TEST_ETCD_ENDPOINT are set; extra arguments go to service.py
# (--shards, --workers).
#   bench/etcd_failover/run_service.sh [--shards N] [--workers W]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j4 --target meta_service_server
source scripts/services.sh
services_unless_given nusk-failover
/usr/bin/python3 "$here/service.py" "$@"
