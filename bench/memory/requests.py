"""Peak memory of the running meta_service_server under concurrent 4 MiB
requests of empty repeated elements: the request memory budget (512 MiB by
default) must bound it. For each load a fresh service is started, the calls
are sent at once from as many threads, and the peak resident set (VmHWM of
/proc/<pid>/status) is read when they have all been answered.

usage: requests.py [--loads heartbeat:8,heartbeat:16,heartbeat:32,append:8]
Needs NUSK_TEST_MYSQL_URL and NUSK_TEST_ETCD_ENDPOINT (as binary.py)."""

import argparse
import os
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("NUSK_SOURCE_DIR", ROOT)
os.environ.setdefault("NUSK_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import grpc  # noqa: E402
from harness import Service, config_text, meta  # noqa: E402

LIMIT = 4 * 1024 * 1024
ADDR = b"http://127.0.0.1:9"


def field(number, payload):
    """A length-delimited field (lengths below 128)."""
    assert len(payload) < 128
    return bytes([(number << 3) | 2, len(payload)]) + payload


def filled(head, number):
    """`head` and then empty elements of repeated field `number` up to the limit."""
    n = (LIMIT - len(head)) // 2
    return head + bytes([(number << 3) | 2, 0]) * n, n


LOADS = {
    # WorkerNodeHeartbeat: addr (1), status (2, empty), shards (3) empty.
    "heartbeat": ("/nusk.MetaService/WorkerNodeHeartbeat", meta.WorkerNodeHeartbeatResponse,
                  lambda: filled(field(1, ADDR) + field(2, b""), 3)),
    # AppendDeltaFragMeta from an unknown worker: frag_metas (5) empty.
    "append": ("/nusk.MetaService/AppendDeltaFragMeta", meta.AppendFragMetaResponse,
               lambda: filled(bytes([0x08, 1, 0x10, 2, 0x18, 3]) + field(4, ADDR), 5)),
}


def status_kib(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def run(kind, calls, workdir):
    path, reply_type, build = LOADS[kind]
    body, elements = build()
    svc = Service(workdir, lambda addr: config_text(addr), "requests-%s-%d" % (kind, calls))
    env_log = os.environ.get("NUSK_LOG")
    os.environ["NUSK_LOG"] = "warn"
    try:
        svc.start(lead=False)
    finally:
        if env_log is None:
            del os.environ["NUSK_LOG"]
        else:
            os.environ["NUSK_LOG"] = env_log
    base = status_kib(svc.proc.pid, "VmRSS") / 1024.0
    channel = grpc.insecure_channel(svc.target, options=[("grpc.max_send_message_length", LIMIT),
                                                         ("grpc.max_receive_message_length", LIMIT)])
    outcome = {}
    lock = threading.Lock()

    def one():
        call = channel.unary_unary(path, request_serializer=lambda raw: raw,
                                   response_deserializer=reply_type.FromString)
        try:
            r = call(body, timeout=120)
            key = "status %d" % r.status
        except grpc.RpcError as e:
            key = e.code().name
        with lock:
            outcome[key] = outcome.get(key, 0) + 1
    threads = [threading.Thread(target=one) for _ in range(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = status_kib(svc.proc.pid, "VmHWM") / 1024.0
    channel.close()
    svc.stop(60)
    print("%-9s x%-3d %8d elements  start %6.0f MiB  peak %6.0f MiB  %s" % (
        kind, calls, elements, base, peak, ", ".join("%s: %d" % kv for kv in sorted(outcome.items()))), flush=True)
    return peak


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--loads", default="heartbeat:8,heartbeat:16,heartbeat:32,append:8")
    args = p.parse_args()
    worst = 0
    with tempfile.TemporaryDirectory(prefix="nusk-requests-") as d:
        for load in args.loads.split(","):
            kind, calls = load.split(":")
            worst = max(worst, run(kind, int(calls), d))
    print("worst peak %.0f MiB (bound 768 MiB)" % worst)
    return 0 if worst <= 768 else 1


if __name__ == "__main__":
    sys.exit(main())
