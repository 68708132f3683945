"""Drives the meta gRPC server and a grpc++ server with h2load on the same
DropIndex call and prints requests/s, p99 latency and server CPU per request
for both, with their ratio.

usage: run.py BIN_DIR [requests]
"""

import os
import struct
import subprocess
import sys
import tempfile

BIN = sys.argv[1]
N = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
CONFIGS = [["-c", "4", "-m", "16"], ["-t", "4", "-c", "16", "-m", "16"]]
SERVERS = [("ours", os.path.join(BIN, "grpc_dispatch_ours")), ("grpc++", os.path.join(BIN, "grpc_dispatch_grpcpp"))]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def run_one(exe, args, body):
    proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(proc.stdout.readline())
        url = "http://127.0.0.1:%d/nusk.MetaService/DropIndex" % port
        common = ["h2load", "-d", body, "-H", "content-type: application/grpc", "-H", "te: trailers"] + args
        subprocess.run(common + ["-n", str(N // 10), url], check=True, capture_output=True)  # warm-up
        log = tempfile.mktemp(prefix="h2load-")
        before = cpu_seconds(proc.pid)
        out = subprocess.run(common + ["-n", str(N), "--log-file=" + log, url], check=True, capture_output=True,
                             text=True).stdout
        used = cpu_seconds(proc.pid) - before
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)
    rate = None
    for line in out.splitlines():
        if line.startswith("finished in"):
            rate = float(line.split(",")[1].split()[0])
        if line.startswith("requests:"):
            parts = line.split(",")
            succeeded = int(parts[3].split()[0])
            if succeeded != N:
                raise SystemExit("h2load: only %d of %d requests succeeded:\n%s" % (succeeded, N, out))
    with open(log) as f:
        lat = sorted(int(l.split("\t")[2]) for l in f if l.strip())
    os.unlink(log)
    p99 = lat[int(len(lat) * 0.99) - 1]
    return rate, p99, used * 1e6 / N


def main():
    body = tempfile.mktemp(prefix="dropindex-")
    msg = b"\x08\x01\x10\x02"  # table_id 1, index_id 2
    with open(body, "wb") as f:
        f.write(struct.pack(">BI", 0, len(msg)) + msg)
    print("%-22s %-8s %12s %10s %12s" % ("h2load", "server", "req/s", "p99 us", "cpu us/req"))
    for args in CONFIGS:
        res = {}
        for name, exe in SERVERS:
            res[name] = run_one(exe, args, body)
            r = res[name]
            print("%-22s %-8s %12.0f %10d %12.2f" % (" ".join(args), name, r[0], r[1], r[2]))
        print("%-22s %-8s %11.2fx %9.2fx %11.2fx" % ("", "ratio", res["ours"][0] / res["grpc++"][0],
                                                     res["ours"][1] / res["grpc++"][1], res["ours"][2] / res["grpc++"][2]))
    os.unlink(body)


main()
