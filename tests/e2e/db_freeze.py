"""Appends while the database is frozen, measured on the real binary: a tool
that prints figures, not a test (fault_test.py asserts on a shorter run).

The service runs against a MariaDB and an etcd of this tool's own, with
`query_timeout` of its database URL set (the connector's own time-outs stay
at their defaults, 60 s for a read). One fake worker holds one shard of
each of `--shards` indexes and appends to every shard from a thread of its
own, one call at a time, as a worker does: the next fragment once the last
is acknowledged, the same fragment again 0.2 s after an error. Its
heartbeats go on meanwhile. After `--warmup` seconds mariadbd is stopped
(SIGSTOP) for `--freeze` seconds, then continued (SIGCONT), and the appends
go on for `--after` seconds.

Printed: the longest append (and heartbeat) among those in flight during
the freeze, how soon after the thaw each shard acknowledged an append
again, and the check that every acknowledged fragment is in its shard's
manifest, once.

usage: python3 tests/e2e/db_freeze.py [--query-timeout 3] [--freeze 12] [--shards 8]
                                      [--warmup 3] [--after 10]
Needs the Release build (build/bin/meta_service_server, or NUSK_BUILD_DIR),
mariadbd and etcd."""

import argparse
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("NUSK_SOURCE_DIR", ROOT)
os.environ.setdefault("NUSK_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, HERE)
import grpc  # noqa: E402
from harness import (Calls, FakeWorker, MetaClient, PrivateService, Service, config_text, frag, handle,  # noqa: E402
                     index_request, meta, schema, table_key, wait_for)

INDEX_ID = 7


class Appender:
    """Appends to one shard, one call at a time, as a worker would; records
    (start, end, outcome, fragment) of every call."""

    def __init__(self, client, worker_addr, table_id, shard_id, call_timeout):
        self.client, self.worker_addr = client, worker_addr
        self.table_id, self.shard_id = table_id, shard_id
        self.call_timeout = call_timeout
        self.records = []
        self.acked = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def _loop(self):
        n = 0
        while not self.stopping.is_set():
            path = "fz-%d-%d" % (self.table_id, n)
            f = frag(path, 100, handle(self.table_id, 2 * n), handle(self.table_id, 2 * n),
                     handle(self.table_id, 2 * n + 1))
            start = time.monotonic()
            try:
                req = meta.AppendDeltaFragMetaRequest(table_id=self.table_id, index_id=INDEX_ID, shard_id=self.shard_id,
                                                 worker_node_addr=self.worker_addr, frag_metas=[f])
                outcome = self.client.calls["AppendDeltaFragMeta"](req, timeout=self.call_timeout).status
            except grpc.RpcError as e:
                outcome = e.code()
            self.records.append((start, time.monotonic(), outcome, path))
            if outcome == 0:
                self.acked.append(path)
                n += 1
            else:
                self.stopping.wait(0.2)  # the same fragment again

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join()


def measure(workdir, db, etcd, query_timeout=3, freeze=12.0, shards=8, warmup=3.0, after=10.0,
            log=sys.stderr, extra_url=""):
    """One run against the private `db` and `etcd` (PrivateService); returns
    a dict of the figures and the raw records."""
    url = db.url + "?query_timeout=%d%s" % (query_timeout, extra_url)
    svc = Service(workdir, lambda addr: config_text(addr, mysql_url=url, etcd=etcd.url, shard={
        # Neither splits nor merges: the shards stay as they are.
        "enable_split": "false", "enable_merge": "false"}), etcd=etcd.url)
    appenders, beats, worker, client = [], None, None, None
    try:
        svc.start()
        client = MetaClient(svc.target, timeout=30)
        worker = FakeWorker(svc.target)
        assert worker.heartbeat().status == 0
        worker.start_beat()
        base = int(time.time() * 1000) % (1 << 40) + (1 << 41)
        tables = [base + i for i in range(shards)]
        ids = []
        for t in tables:
            r = client.CreateIndex(**index_request(t, INDEX_ID))
            assert r.status == 0, r
            ids.append(client.DebugGetShardManifest(table_id=t, index_id=INDEX_ID,
                                                    key_range=schema.KeyRange(start_key=table_key(t))).shard_id)
        for sid in ids:
            wait_for("the worker to be given shard %d" % sid,
                     lambda: any(a.shard.shard_id == sid for a in list(worker.add_shard)), 15)
        appenders = [Appender(client, worker.addr, t, sid, 60) for t, sid in zip(tables, ids)]
        for a in appenders:
            a.start()
        beats = Calls(lambda n: worker.heartbeat(), 0.3)
        time.sleep(warmup)
        frozen = time.monotonic()
        db.freeze()
        log.write("mariadbd frozen (SIGSTOP) for %.0f s, query_timeout=%d s\n" % (freeze, query_timeout))
        time.sleep(freeze)
        db.thaw()
        thawed = time.monotonic()
        log.write("mariadbd thawed (SIGCONT)\n")
        time.sleep(after)
        for a in appenders:
            a.stop()
        beats.stop()

        during = [(e - s, o) for a in appenders for s, e, o, _ in a.records if s < thawed and e > frozen]
        beats_during = [d for s, d, _ in beats.records if s < thawed and s + d > frozen]
        back = []
        for a in appenders:
            ok = [e for s, e, o, _ in a.records if o == 0 and e > thawed]
            back.append(ok[0] - thawed if ok else None)
        # Every acknowledged fragment is held, once.
        safe = True
        for t, a in zip(tables, appenders):
            m = client.DebugGetShardManifest(table_id=t, index_id=INDEX_ID,
                                             key_range=schema.KeyRange(start_key=table_key(t)))
            held = [f.frag_path for f in m.frag_metas]
            if len(held) != len(set(held)) or not set(a.acked) <= set(held):
                safe = False
                log.write("shard of table %d: held %d (%d distinct), acked %d, missing %s\n" % (
                    t, len(held), len(set(held)), len(a.acked), sorted(set(a.acked) - set(held))[:5]))
        longest = max((d for d, _ in during), default=0.0)
        failed = sum(1 for _, o in during if o != 0)
        result = {
            "query_timeout": query_timeout, "freeze": thawed - frozen, "calls_during": len(during),
            "failed_during": failed, "longest": longest,
            "longest_beat": max(beats_during, default=0.0), "beats_during": len(beats_during),
            "beats_failed": sum(1 for _, _, o in beats.records if o != 0),
            "back": back, "safe": safe, "records": [a.records for a in appenders],
            "frozen_at": frozen, "thawed_at": thawed,
        }
        return result
    finally:
        for a in appenders:
            a.stopping.set()
        if beats:
            beats.stopping.set()
        if worker:
            worker.close()
        if client:
            client.close()
        db.thaw()
        svc.stop(30)


def report(r, log=sys.stdout):
    outcomes = {}
    for records in r["records"]:
        for s, e, o, _ in records:
            if s < r["thawed_at"] and e > r["frozen_at"]:
                key = o if isinstance(o, int) else o.name
                outcomes[key] = outcomes.get(key, 0) + 1
    back = [b for b in r["back"] if b is not None]
    log.write("query_timeout %d s, frozen %.1f s\n" % (r["query_timeout"], r["freeze"]))
    log.write("appends in flight during the freeze: %d (%d not acknowledged; outcomes %s)\n" % (
        r["calls_during"], r["failed_during"], outcomes))
    log.write("longest append during the freeze: %.2f s\n" % r["longest"])
    log.write("heartbeats during the freeze: %d, longest %.2f s, %d failed in the whole run\n" % (
        r["beats_during"], r["longest_beat"], r["beats_failed"]))
    log.write("after the thaw, each shard acknowledged an append again within: %s s\n" % (
        ", ".join("%.2f" % b if b is not None else "never" for b in r["back"])))
    if back:
        log.write("every shard took appends again %.2f s after the thaw (%d of %d shards)\n" % (
            max(back), len(back), len(r["back"])))
    log.write("every acknowledged fragment held once: %s\n" % ("yes" if r["safe"] else "NO"))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--query-timeout", type=int, default=3)
    p.add_argument("--freeze", type=float, default=12)
    p.add_argument("--shards", type=int, default=8)
    p.add_argument("--warmup", type=float, default=3)
    p.add_argument("--after", type=float, default=10)
    args = p.parse_args()
    if not (shutil.which("mariadbd") and shutil.which("etcd")):
        sys.exit("mariadbd and etcd are needed (PATH=$PATH:/usr/sbin)")
    work = tempfile.mkdtemp(prefix="nusk-db-freeze-")
    db = etcd = None
    try:
        db = PrivateService("mariadb", work)
        etcd = PrivateService("etcd", work)
        r = measure(work, db, etcd, args.query_timeout, args.freeze, args.shards, args.warmup, args.after)
        report(r)
        sys.stdout.write("service log: %s\n" % os.path.join(work, "service.log"))
    finally:
        for s in (db, etcd):
            if s:
                s.stop()


if __name__ == "__main__":
    main()
