"""Memory of the running meta_service_server with 100,000 restored shards and
1,000 heartbeating workers.

One index is created through the service and given six fragments by delta
appends; its shard row is then copied in the database into SHARDS rows over
the table's key space, their writers taken in turn from WORKERS addresses.
The service is started on those rows (splits, merges and compactions off, so
nothing moves them) and its resident set (VmRSS, and the peak VmHWM, from
/proc/<pid>/status) is read after the restore, and again after one heartbeat
of every worker reporting its shards, and after 256 appends and 30 s (the
steady state of a running service). The workers' addresses do not answer:
the service keeps retrying them, as it does for workers that are down.

usage: binary.py [--shards N] [--workers W]
Needs NUSK_TEST_MYSQL_URL and NUSK_TEST_ETCD_ENDPOINT (run_binary.sh starts both)."""

import argparse
import os
import shutil
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("NUSK_SOURCE_DIR", ROOT)
os.environ.setdefault("NUSK_BUILD_DIR", os.path.join(ROOT, "build"))
os.environ.setdefault("NUSK_LOG", "warn,nusk::meta::writer::shard_task_mgr=info")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import (FakeWorker, MetaClient, Service, config_text, frag, free_port, handle, index_request,  # noqa: E402
                     meta, mysql_query, schema, table_key, wait_for)

T, I = 4242, 1
STEP = 1 << 20
STATUS = "127.0.0.1:%d" % free_port()


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def memory(svc):
    return status_kib(svc.proc.pid, "VmRSS") / 1024.0, status_kib(svc.proc.pid, "VmHWM") / 1024.0


def config(addr):
    text = config_text(addr, shard={"enable_split": "false", "enable_merge": "false", "auto_compaction": "false",
                                    "max_size": '"1GiB"'})
    # Workers that do not beat stay registered: their shards are not moved.
    text = text.replace('worker_node_down_timeout = "5s"', 'worker_node_down_timeout = "1h"')
    return text.replace('status_addr = ""', 'status_addr = "http://%s"' % STATUS)


def status_get(path):
    with urllib.request.urlopen("http://%s%s" % (STATUS, path), timeout=30) as r:
        return r.read().decode()


def key_sql(n, shards):
    """The SQL of shard n's start key (n a column or a number)."""
    return "IF({n} = 0, UNHEX('{tk}'), CONCAT(UNHEX('{tk}'), UNHEX(LPAD(HEX({n} * {step}), 16, '0'))))".format(
        n=n, tk=table_key(T).hex(), step=STEP)


def seed(work, shards, workers):
    mysql_query("DELETE FROM nusk.nusk_shard_meta WHERE table_id = %d; DELETE FROM nusk.nusk_index_meta WHERE "
                "table_id = %d" % (T, T))
    svc = Service(work, config, "seed")
    svc.start()
    time.sleep(2)
    empty = memory(svc)[0]
    c = MetaClient(svc.target)
    w = FakeWorker(svc.target)
    try:
        w.heartbeat()
        r = c.CreateIndex(**index_request(T, I))
        assert r.status == 0, r
        m = wait_for("the first shard", lambda: c.DebugGetShardManifest(
            table_id=T, index_id=I, key_range=schema.KeyRange(start_key=table_key(T))), 30)
        for i in range(6):
            f = frag("meta-e2e/t_%d/i_%d/frags/%016x-%08x.frag" % (T, I, 1000 + i, 7919 * i), 4096,
                     handle(T, 16 * i), handle(T, 16 * i + 8), handle(T, 16 * i + 15))
            r = c.AppendDeltaFragMeta(table_id=T, index_id=I, shard_id=m.shard_id, worker_node_addr=w.addr,
                                      frag_metas=[f], last_cdc_file="cdc-%020d.log" % (1000 + i))
            assert r.status == 0, r
    finally:
        w.close()
        c.close()
        svc.stop()
    # The one row becomes `shards` rows over the table (seq_0_to_N is MariaDB's sequence engine).
    cols = "table_id,index_id,epoch,seq,manifest,commit_leader_term,frag_upload_bucket,frag_upload_prefix,progress"
    mysql_query(
        "INSERT INTO nusk.nusk_shard_meta (start_key,end_key,shard_writer,{cols}) "
        "SELECT {start}, IF(s.seq = {last}, UNHEX('{end}'), {next}), "
        "CONCAT('http://127.0.0.1:', 41000 + s.seq % {workers}), {rcols} "
        "FROM nusk.nusk_shard_meta r JOIN nusk.seq_0_to_{last} s WHERE r.table_id = {t}".format(
            cols=cols, start=key_sql("s.seq", shards), next=key_sql("(s.seq + 1)", shards), last=shards - 1,
            end=table_key(T + 1).hex(), workers=workers, t=T,
            rcols=",".join("r." + x for x in cols.split(","))))
    mysql_query("DELETE FROM nusk.nusk_shard_meta WHERE table_id = %d AND shard_writer = '%s'" % (T, w.addr))
    return int(mysql_query("SELECT COUNT(*) FROM nusk.nusk_shard_meta WHERE table_id = %d" % T)[0][0]), empty


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shards", type=int, default=100000)
    ap.add_argument("--workers", type=int, default=1000)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="nusk-memory-")
    rows, empty = seed(work, a.shards, a.workers)
    print("seeded %d shard rows on %d worker addresses; the service without them: VmRSS %.0f MiB"
          % (rows, a.workers, empty))

    svc = Service(work, config, "service")
    t0 = time.time()
    svc.start(timeout=300)
    wait_for("the restore", lambda: "restore: restored" in svc.log_text(), 300, 0.2)
    print("restored in %.1f s" % (time.time() - t0))
    time.sleep(5)
    rss, hwm = memory(svc)
    print("after the restore: VmRSS %.0f MiB, peak VmHWM %.0f MiB" % (rss, hwm))

    by_worker, shards_at = {}, []
    for sid, writer, epoch, seq, start in mysql_query(
            "SELECT shard_id, shard_writer, epoch, seq, HEX(start_key) FROM nusk.nusk_shard_meta WHERE table_id = %d" % T):
        by_worker.setdefault(writer, []).append(meta.WorkerNodeShardStatus(shard_id=int(sid), epoch=int(epoch),
                                                                           seq=int(seq)))
        n = int(start[18:], 16) // STEP if len(start) > 18 else 0
        shards_at.append((n, int(sid), writer))
    c = MetaClient(svc.target)
    t0 = time.time()
    for addr, shards in by_worker.items():
        r = c.WorkerNodeHeartbeat(addr=addr, status=meta.WorkerNodeStatus(cpu_usage=0.1, memory_usage=1 << 30),
                                  shards=shards)
        assert r.status == 0, r
    print("%d heartbeats in %.1f s" % (len(by_worker), time.time() - t0))
    time.sleep(5)
    rss, hwm = memory(svc)
    print("after the heartbeats: VmRSS %.0f MiB, peak VmHWM %.0f MiB" % (rss, hwm))

    # Appends, as a running service takes them all the time: 256 of them push
    # the restore's full-sync event (a copy of every shard) out of the shard
    # event channel, which keeps the latest 128 events. The allocator hands
    # freed pages back to the system after its decay time (10 s).
    key = lambda n, x: table_key(T) + (n * STEP + x).to_bytes(8, "big")
    for i in range(256):
        n, sid, writer = shards_at[(i * 7919) % len(shards_at)]
        f = frag("meta-e2e/t_%d/i_%d/frags/d-%08d.frag" % (T, I, i), 4096, key(n, 100), key(n, 101), key(n, 102))
        r = c.AppendDeltaFragMeta(table_id=T, index_id=I, shard_id=sid, worker_node_addr=writer, frag_metas=[f],
                                  last_cdc_file="cdc-%020d.log" % (5000 + i))
        assert r.status == 0, r
    time.sleep(30)
    rss, hwm = memory(svc)
    print("after 256 appends and 30 s: VmRSS %.0f MiB, peak VmHWM %.0f MiB; %.1f KiB per shard over the empty "
          "service" % (rss, hwm, (rss - empty) * 1024 / rows))
    # What of it is live: the allocator's own figures, then the resident set
    # once the allocator has handed back every unused page.
    for line in status_get("/metrics").splitlines():
        if "allocator_stats{" in line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            print("  %s %.0f MiB" % (name, float(value) / (1 << 20)))
    status_get("/debug/pprof/arena_purge")
    time.sleep(1)
    rss, hwm = memory(svc)
    print("after the allocator's purge: VmRSS %.0f MiB; %.1f KiB per shard over the empty service"
          % (rss, (rss - empty) * 1024 / rows))
    c.close()
    svc.stop(timeout=120)
    mysql_query("DELETE FROM nusk.nusk_shard_meta WHERE table_id = %d; DELETE FROM nusk.nusk_index_meta WHERE "
                "table_id = %d" % (T, T))
    shutil.rmtree(work)  # kept, with the service logs, when a step fails


main()
