"""Failover of the running meta_service_server with SHARDS stored shards.

Instance A leads; instance B is started while the store holds one shard,
then the shard row is copied in the database into SHARDS rows over the
table's key space (what A would have made since: B has read none of them),
their writers taken in turn from WORKERS fake workers, each holding its
shards and heartbeating to B throughout. A is killed (-9), and the figures
are the times from the kill until
  - B leads (etcd names it; the lease of the dead leader lapses first),
  - B's term is ready (its log line, which gives the reading of the store),
  - every worker's heartbeat at B comes back with nothing to add and nothing
    to remove (each worker holds its schedule again),
  - B has answered the manifest query of every stored shard (the queries run
    from the moment B leads, sample first, then all of them).

usage: service.py [--shards N] [--workers W]
Needs NUSK_TEST_MYSQL_URL and NUSK_TEST_ETCD_ENDPOINT (run_service.sh starts both)."""

import argparse
import os
import re
import shutil
import sys
import tempfile
import threading
import time
from concurrent import futures

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("NUSK_SOURCE_DIR", ROOT)
os.environ.setdefault("NUSK_BUILD_DIR", os.path.join(ROOT, "build"))
os.environ.setdefault("NUSK_LOG", "warn,nusk::meta::service=info,nusk::meta::writer::shard_task_mgr=info")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import (FakeWorker, MetaClient, Service, config_text, index_request, meta, mysql_query,  # noqa: E402
                     schema, table_key, wait_for)

T, I = 4343, 1
STEP = 1 << 20


def config(addr):
    text = config_text(addr, shard={"enable_split": "false", "enable_merge": "false", "auto_compaction": "false",
                                    "max_size": '"1GiB"'})
    return text.replace('worker_node_down_timeout = "5s"', 'worker_node_down_timeout = "1h"')


def key_sql(n):
    return "IF({n} = 0, UNHEX('{tk}'), CONCAT(UNHEX('{tk}'), UNHEX(LPAD(HEX({n} * {step}), 16, '0'))))".format(
        n=n, tk=table_key(T).hex(), step=STEP)


def clear():
    mysql_query("DELETE FROM nusk.nusk_shard_meta WHERE table_id = %d; DELETE FROM nusk.nusk_index_meta WHERE "
                "table_id = %d" % (T, T))


def spread(shards, addrs):
    """The one shard row of the index becomes `shards` rows, writers in turn."""
    cols = "table_id,index_id,epoch,seq,manifest,commit_leader_term,frag_upload_bucket,frag_upload_prefix,progress"
    cases = " ".join("WHEN %d THEN '%s'" % (i, a) for i, a in enumerate(addrs))
    mysql_query(
        "INSERT INTO nusk.nusk_shard_meta (start_key,end_key,shard_writer,{cols}) "
        "SELECT {start}, IF(s.seq = {last}, UNHEX('{end}'), {next}), CASE s.seq % {n} {cases} END, {rcols} "
        "FROM nusk.nusk_shard_meta r JOIN nusk.seq_0_to_{last} s WHERE r.table_id = {t}".format(
            cols=cols, start=key_sql("s.seq"), next=key_sql("(s.seq + 1)"), last=shards - 1,
            end=table_key(T + 1).hex(), n=len(addrs), cases=cases, t=T,
            rcols=",".join("r." + x for x in cols.split(","))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shards", type=int, default=100000)
    ap.add_argument("--workers", type=int, default=4)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="nusk-failover-")
    clear()
    leader = Service(work, config, "a")
    standby = Service(work, config, "b")
    workers = []
    try:
        leader.start(timeout=120)
        ca = MetaClient(leader.target)
        seed_worker = FakeWorker(leader.target)
        seed_worker.heartbeat()
        r = ca.CreateIndex(**index_request(T, I))
        assert r.status == 0, r
        first = ca.DebugGetShardManifest(table_id=T, index_id=I, key_range=schema.KeyRange(start_key=table_key(T)))
        assert first.status == 0, first
        standby.start(timeout=120, lead=False)
        workers = [FakeWorker(standby.target, period=1.0) for _ in range(a.workers)]
        spread(a.shards, [w.addr for w in workers])
        mysql_query("DELETE FROM nusk.nusk_shard_meta WHERE table_id = %d AND shard_id = %d" % (T, first.shard_id))
        rows = mysql_query("SELECT shard_id, shard_writer, HEX(start_key), HEX(end_key), epoch, seq FROM "
                           "nusk.nusk_shard_meta WHERE table_id = %d" % T)
        by_addr = {w.addr: w for w in workers}
        starts = []
        for sid, writer, start, end, epoch, seq in rows:
            by_addr[writer].shards[int(sid)] = schema.ShardManifestHeader(
                shard_id=int(sid), start_key=bytes.fromhex(start), end_key=bytes.fromhex(end), epoch=int(epoch),
                seq=int(seq))
            starts.append((bytes.fromhex(start), int(sid)))
        print("stored %d shards on %d workers; the standby holds none of them" % (len(rows), len(workers)))
        for w in workers:
            w.start_beat()
        time.sleep(3)

        leader.kill()
        killed = time.monotonic()
        marks = {}
        cb = MetaClient(standby.target, timeout=60)

        # Each worker beats on a thread of its own with its request built
        # once (its shards do not change while it is watched), so that the
        # figure is the service's pace, not the time this client takes to
        # build and send four requests of 25,000 shards one after the other.
        # Only a heartbeat sent once the term is ready counts: before, the
        # standby leaves every shard it does not hold on the worker.
        held = {}

        def watch_worker(w):
            req = w.heartbeat_request()
            while True:
                after_ready = "ready" in marks
                try:
                    r = w.client.calls["WorkerNodeHeartbeat"](req, timeout=w.client.timeout)
                except Exception:  # noqa: BLE001 - not up yet
                    time.sleep(0.05)
                    continue
                if after_ready and r.status == 0 and not r.to_add and not r.to_remove:
                    held[w.addr] = time.monotonic() - killed
                    return
                if r.status == 0 and (r.to_add or r.to_remove):
                    with w.lock:
                        for add in r.to_add:
                            w.shards[add.shard.shard_id] = add.shard
                        for sid in r.to_remove:
                            w.shards.pop(sid, None)
                    req = w.heartbeat_request()
                time.sleep(0.05)

        def watch_workers():
            beats = [threading.Thread(target=watch_worker, args=(w,), daemon=True) for w in workers]
            for b in beats:
                b.start()
            for b in beats:
                b.join()
            marks["workers"] = max(held.values())

        for w in workers:
            w.pause_beat()
        watcher = threading.Thread(target=watch_workers, daemon=True)
        watcher.start()
        ready_line = re.compile(r"leader term \d+ ready: the store was read again in (\d+) ms")
        while "ready" not in marks:
            if "lead" not in marks and standby.leading():
                marks["lead"] = time.monotonic() - killed
            m = ready_line.search(standby.log_text())
            if m:
                marks["ready"] = time.monotonic() - killed
                marks["reading_ms"] = int(m.group(1))
                marks.setdefault("lead", marks["ready"])
            time.sleep(0.02)

        def answered(item):
            start, sid = item
            for _ in range(100):
                r = cb.DebugGetShardManifest(table_id=T, index_id=I, key_range=schema.KeyRange(start_key=start))
                if r.status == 0 and r.shard_id == sid:
                    return True
                time.sleep(0.05)
            return False

        with futures.ThreadPoolExecutor(16) as pool:
            ok = all(pool.map(answered, starts))
        marks["shards"] = time.monotonic() - killed
        watcher.join(120)
        print("kill -9 of the leader; then, after:")
        print("  %.2f s the standby leads" % marks["lead"])
        print("  %.2f s its term is ready (the store read again in %.2f s)" % (marks["ready"],
                                                                               marks["reading_ms"] / 1000.0))
        print("  %.2f s every worker holds its schedule" % marks.get("workers", float("nan")))
        print("  %.2f s every one of %d shards answered (%s)" % (marks["shards"], len(starts),
                                                                 "all" if ok else "NOT ALL"))
        cb.close()
        ca.close()
        seed_worker.close()
    finally:
        for w in workers:
            w.close()
        leader.kill()
        standby.stop(timeout=120)
        clear()
    shutil.rmtree(work)


main()
