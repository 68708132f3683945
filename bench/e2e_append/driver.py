"""Appends end to end: AppendDeltaFragMeta through gRPC on the running
meta_service_server, many streams over 64 shards, against the raw single-row
UPDATE transaction rate of the same database; and the server's CPU per append
(utime + stime of the whole process from /proc/<pid>/stat over the measured
window, the database client included, and without the database client's
threads, "nusk-mysql").

With --h2load the load comes from h2load instead (one process and one
connection per shard, --streams calls in flight on each): a client that
sends its calls in bursts, as a database node with many writers does, where
the Python clients send one call per wake-up. Appends are then counted from
the shards' sequence numbers.

With --server-cpus the server runs on those CPUs only (and so starts one
io thread for each), the clients on the others.

usage: driver.py RAW_TX_PER_S [--seconds S] [--procs P] [--streams N] [--runners R] [--pool P] [--h2load]
                 [--server-cpus LIST]
Needs NUSK_TEST_MYSQL_URL and NUSK_TEST_ETCD_ENDPOINT (run.sh starts both)."""

import argparse
import asyncio
import multiprocessing
import os
import random
import resource
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("NUSK_SOURCE_DIR", ROOT)
os.environ.setdefault("NUSK_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import grpc  # noqa: E402
from harness import (FakeWorker, MetaClient, Service, config_text, index_request, meta, schema,  # noqa: E402
                     table_key, wait_for)

SHARDS = 64
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def thread_cpu(pid):
    """CPU seconds per thread name (the threads of one name summed)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) / TICK
    return out


def parse_cpus(text):
    """'0-3,6' -> {0, 1, 2, 3, 6}"""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def load(target, shards, worker_addr, streams, start_at, stop_at, out):
    """One client process: `streams` calls in flight, each on its own shard in turn."""
    async def main():
        done = errors = 0
        async with grpc.aio.insecure_channel(target) as ch:
            call = ch.unary_unary("/nusk.MetaService/AppendDeltaFragMeta",
                                  request_serializer=meta.AppendDeltaFragMetaRequest.SerializeToString,
                                  response_deserializer=meta.AppendFragMetaResponse.FromString)

            async def stream(i):
                nonlocal done, errors
                t, x, sid = shards[i % len(shards)]
                req = meta.AppendDeltaFragMetaRequest(table_id=t, index_id=x, shard_id=sid,
                                                      worker_node_addr=worker_addr, last_cdc_file="cdc-0")
                while time.time() < stop_at:
                    r = await call(req, timeout=30)
                    now = time.time()
                    if start_at <= now < stop_at:
                        if r.status == 0:
                            done += 1
                        else:
                            errors += 1
            await asyncio.gather(*(stream(i) for i in range(streams)))
        out.put((done, errors))
    asyncio.run(main())


def seq_sum(client, shards):
    """The sum of the shards' sequence numbers: each committed delta append adds one."""
    total = 0
    for t, x, _ in shards:
        m = client.DebugGetShardManifest(table_id=t, index_id=x, key_range=schema.KeyRange(start_key=table_key(t)))
        assert m.status == 0, m
        total += m.seq
    return total


def h2load_run(a, svc, client, shards, worker_addr, work):
    """Drives h2load, one process per shard; returns (appends, seconds, cpu0, cpu1, threads0, threads1, note)."""
    url = "http://%s/nusk.MetaService/AppendDeltaFragMeta" % svc.target
    # Before the first call, so that every append h2load counts is in it.
    before_all = seq_sum(client, shards)
    procs = []
    for t, x, sid in shards:
        msg = meta.AppendDeltaFragMetaRequest(table_id=t, index_id=x, shard_id=sid, worker_node_addr=worker_addr,
                                              last_cdc_file="cdc-0").SerializeToString()
        body = os.path.join(work, "append-%d.bin" % sid)
        with open(body, "wb") as f:
            f.write(struct.pack(">BI", 0, len(msg)) + msg)
        procs.append(subprocess.Popen(
            ["h2load", "-d", body, "-H", "content-type: application/grpc", "-H", "te: trailers", "-c", "1",
             "-m", str(a.streams), "--warm-up-time=%g" % a.warmup, "-D", "%g" % (a.seconds + 2), url],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    time.sleep(a.warmup + 1)
    seq0, cpu0, t0, threads0 = seq_sum(client, shards), cpu_seconds(svc.proc.pid), time.time(), thread_cpu(svc.proc.pid)
    time.sleep(a.seconds)
    seq1, cpu1, t1, threads1 = seq_sum(client, shards), cpu_seconds(svc.proc.pid), time.time(), thread_cpu(svc.proc.pid)
    succeeded = failed = 0
    for p in procs:
        out = p.communicate(timeout=120)[0]
        for line in out.splitlines():
            if line.startswith("requests:"):
                parts = line.split(",")
                succeeded += int(parts[3].split()[0])
                failed += int(parts[4].split()[0])
    # h2load sees HTTP only: an append refused with a non-zero status would
    # not move its shard's sequence number.
    lost = succeeded - (seq_sum(client, shards) - before_all)
    note = "h2load: %d processes x 1 connection x %d streams; %d succeeded over the whole run, %d failed, " \
           "%d answered without a committed append" % (len(procs), a.streams, succeeded, failed, max(lost, 0))
    return seq1 - seq0, t1 - t0, cpu0, cpu1, threads0, threads1, note


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("raw", type=float, help="raw single-row UPDATE transactions per second of the database")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=3)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--streams", type=int, default=64, help="calls in flight per client process")
    ap.add_argument("--runners", type=int, default=16, help="shard_scheduler_runner_cnt")
    ap.add_argument("--pool", type=int, default=16, help="pool_max of the database URL")
    ap.add_argument("--h2load", action="store_true", help="drive h2load, one process per shard")
    ap.add_argument("--server-cpus", help="CPUs of the server (e.g. 0-3); the clients run on the others")
    a = ap.parse_args()
    mine = os.sched_getaffinity(0)
    server_cpus = parse_cpus(a.server_cpus) if a.server_cpus else mine
    client_cpus = (mine - server_cpus) or mine

    work = tempfile.mkdtemp(prefix="nusk-e2e-append-")
    url = os.environ["NUSK_TEST_MYSQL_URL"]
    os.environ["NUSK_TEST_MYSQL_URL"] = url + ("&" if "?" in url else "?") + "pool_max=%d" % a.pool
    import harness
    harness.MYSQL_URL = os.environ["NUSK_TEST_MYSQL_URL"]
    svc = Service(work, lambda addr: config_text(addr, shard={
        "max_size": '"4GiB"', "patrol_interval": '"10s"', "shard_scheduler_runner_cnt": str(a.runners)},
        merge={"merge_check_tick": "3", "merge_threshold": "0.2", "write_qps": "0.01"}))
    # The server starts one io thread per processor it may run on.
    os.sched_setaffinity(0, server_cpus)
    try:
        svc.start()
    finally:
        os.sched_setaffinity(0, client_cpus)
    w = None
    try:
        w = FakeWorker(svc.target, period=1.0)
        w.heartbeat()
        w.start_beat()
        c = MetaClient(svc.target)
        base = random.randrange(1 << 40, 1 << 50)
        shards = []
        for k in range(SHARDS):
            r = c.CreateIndex(**index_request(base + k, 1))
            assert r.status == 0, r
            m = c.DebugGetShardManifest(table_id=base + k, index_id=1,
                                        key_range=schema.KeyRange(start_key=table_key(base + k)))
            assert m.status == 0, m
            shards.append((base + k, 1, m.shard_id))
        wait_for("the worker to hold all shards", lambda: len(w.shards) >= SHARDS, 60)

        if a.h2load:
            done, seconds, cpu0, cpu1, threads0, threads1, note = h2load_run(a, svc, c, shards, w.addr, work)
            rate = done / seconds
            print(note)
            print("appends: %d in %.1f s, %.0f /s" % (done, seconds, rate))
        else:
            start_at = time.time() + a.warmup + 1
            stop_at = start_at + a.seconds
            # Spawned, not forked: a forked child of a process that runs gRPC
            # threads hangs.
            mp = multiprocessing.get_context("spawn")
            q = mp.Queue()
            procs = []
            for p in range(a.procs):
                mine = [shards[(p + k * a.procs) % SHARDS] for k in range(max(1, SHARDS // a.procs))]
                procs.append(mp.Process(target=load, args=(svc.target, mine, w.addr, a.streams, start_at,
                                                                        stop_at, q)))
            for p in procs:
                p.start()
            time.sleep(max(0, start_at - time.time()))
            cpu0, t0, threads0 = cpu_seconds(svc.proc.pid), time.time(), thread_cpu(svc.proc.pid)
            time.sleep(max(0, stop_at - time.time()))
            cpu1, t1, threads1 = cpu_seconds(svc.proc.pid), time.time(), thread_cpu(svc.proc.pid)
            results = [q.get(timeout=120) for _ in procs]
            for p in procs:
                p.join()
            # The clients' CPU over their whole run (warm-up included), to see
            # whether the driver rather than the service set the pace.
            ru = resource.getrusage(resource.RUSAGE_CHILDREN)
            client_cpu = ru.ru_utime + ru.ru_stime
            done = sum(d for d, _ in results)
            errors = sum(e for _, e in results)
            rate = done / (t1 - t0)
            print("streams in flight: %d (%d processes x %d), shards: %d, local runners: %d, pool: %d"
                  % (a.procs * a.streams, a.procs, a.streams, SHARDS, a.runners, a.pool))
            print("appends: %d in %.1f s, %.0f /s, non-zero replies: %d; client CPU %.1f s over %.1f s with warm-up"
                  % (done, t1 - t0, rate, errors, client_cpu, stop_at - start_at + a.warmup + 1))
        cpu_us = (cpu1 - cpu0) / done * 1e6 if done else float("inf")
        print("raw single-row UPDATE: %.0f tx/s; ratio %.2f (goal >= 0.70)" % (a.raw, rate / a.raw))
        client_db = threads1.get("nusk-mysql", 0) - threads0.get("nusk-mysql", 0)
        outside_us = (cpu1 - cpu0 - client_db) / done * 1e6 if done else float("inf")
        print("server CPU: %.2f s over the window, %.1f us per append, %.1f us outside the database client's "
              "threads (goal <= 30)" % (cpu1 - cpu0, cpu_us, outside_us))
        per = sorted(((threads1.get(n, 0) - threads0.get(n, 0), n) for n in threads1), reverse=True)
        print("  by thread: " + ", ".join("%s %.1f us" % (n, c / done * 1e6) for c, n in per[:6] if done and c > 0))
        for k in range(SHARDS):
            c.DropIndex(table_id=base + k, index_id=1)
        c.close()
    finally:
        if w:
            w.close()
        svc.stop()
        print("server log: %s" % svc.log_path)


if __name__ == "__main__":
    main()
