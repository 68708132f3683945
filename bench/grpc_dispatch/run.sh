#!/usr/bin/env bash
# Builds the two benchmark servers (Release) and runs the h2load comparison.
# usage: bench/grpc_dispatch/run.sh [build-dir] [requests]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUSK_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target grpc_dispatch_ours grpc_dispatch_grpcpp
/usr/bin/python3 "$here/run.py" "$build/bin" "${2:-200000}"
