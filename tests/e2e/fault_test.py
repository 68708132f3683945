"""Faults end to end: the real meta_service_server while its database, its
etcd, a worker node or a reader node fails, and after a kill -9 of the
service itself. The database and etcd are this suite's own (the shared ones
stay untouched when these stop), started once for all cases."""

import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import db_freeze  # noqa: E402
from harness import (BlackHole, Calls, Deadline, MetaClient, PrivateService, Scenario, frag,  # noqa: E402
                     handle, index_request, meta, mysql_query, schema, table_key, wait_for)

# The leases of the leader campaign live this long (seconds).
CAMPAIGN_TTL = 10
# The service's deadline of its calls to worker nodes (seconds).
WORKER_CALL_DEADLINE = 10
# Calls of the test carry this deadline; the service must answer within it.
CALL_DEADLINE = 8

_services = {}


def setUpModule():
    if not (shutil.which("mariadbd") and shutil.which("etcd")):
        if os.environ.get("NUSK_TEST_REQUIRE_SERVICES") == "1":
            raise RuntimeError("mariadbd and etcd are required")
        raise unittest.SkipTest("no mariadbd or etcd")
    _services["dir"] = tempfile.mkdtemp(prefix="nusk-faults-")
    starting = threading.Thread(target=lambda: _services.update(etcd=PrivateService("etcd", _services["dir"])))
    starting.start()
    _services["mariadb"] = PrivateService("mariadb", _services["dir"])
    starting.join()


def tearDownModule():
    for kind in ("mariadb", "etcd"):
        if kind in _services:
            _services[kind].stop()
    if "dir" in _services:
        shutil.rmtree(_services["dir"], True)


class Faults(Scenario):
    index_id = 7

    @classmethod
    def setUpClass(cls):
        cls.mysql_url = _services["mariadb"].url
        cls.etcd = _services["etcd"].url

    def _forget_rows(self):
        """The database is this suite's: each case starts from empty tables,
        so that no case restores the shards (and the dead workers) of another."""
        mysql_query("DELETE FROM nusk.nusk_shard_meta; DELETE FROM nusk.nusk_index_meta; "
                    "DELETE FROM nusk.nusk_import_jobs_task; DELETE FROM nusk.nusk_import_jobs", self.mysql_url)

    def client(self, svc, timeout=CALL_DEADLINE):
        c = MetaClient(svc.target, timeout)
        self.addCleanup(c.close)
        return c

    def create_index(self, c, table_id):
        r = c.CreateIndex(**index_request(table_id, self.index_id))
        self.assertEqual((r.status, r.error_message), (0, ""))
        return self.manifest_of(c, table_id).shard_id

    def manifest_of(self, c, table_id):
        return c.DebugGetShardManifest(table_id=table_id, index_id=self.index_id,
                                       key_range=schema.KeyRange(start_key=table_key(table_id)))

    def one_index(self, svc):
        """A client and a registered worker of `svc`, and the shard of a new
        index (on the table of the case) placed on that worker."""
        c = self.client(svc)
        w = self.worker(svc)
        self.assertEqual(w.heartbeat().status, 0)
        sid = self.create_index(c, self.table_id)
        self.holding(w, sid)
        return c, w, sid

    def appender(self, c, worker_addr, table_id, shard_id, prefix):
        """A function that appends fragment `prefix`-n to the shard on call n,
        reported by the worker at `worker_addr`."""
        def append(n):
            f = frag("%s-%d" % (prefix, n), 100, handle(table_id, 2 * n), handle(table_id, 2 * n),
                     handle(table_id, 2 * n + 1))
            return c.AppendDeltaFragMeta(table_id=table_id, index_id=self.index_id, shard_id=shard_id,
                                         worker_node_addr=worker_addr, frag_metas=[f])
        return append

    def holding(self, w, shard_id):
        wait_for("the worker to be given shard %d" % shard_id,
                 lambda: any(a.shard.shard_id == shard_id for a in list(w.add_shard)), 15)

    def assert_answered(self, calls, what):
        """Every call got a reply within its deadline."""
        for start, took, outcome in calls.records:
            self.assertIsInstance(outcome, int, "%s at %.1f s: %s after %.1f s" % (what, start, outcome, took))
            self.assertLess(took, CALL_DEADLINE, what)

    # ------------------------------------------------------------------ cases

    def test_a_nodes_that_accept_and_never_answer(self):
        with Deadline(60, self.id()):
            self._nodes_that_never_answer()

    def _nodes_that_never_answer(self):
        svc = self.start_service(cache={"warmup_timeout_ms": "1000"})
        c = self.client(svc)
        dead_worker, dead_reader = BlackHole(), BlackHole()
        self.addCleanup(dead_worker.close)
        self.addCleanup(dead_reader.close)
        status = meta.WorkerNodeStatus(cpu_usage=0.1, memory_usage=1 << 20)

        def dead_beat(n=0):
            return c.WorkerNodeHeartbeat(addr=dead_worker.addr, status=status)

        # The silent worker is the only one: the first index's shard is placed
        # on it, and the push of that shard never gets an answer.
        self.assertEqual(dead_beat().status, 0)
        T1 = self.table_id
        started = time.monotonic()
        s1 = self.create_index(c, T1)
        self.assertLess(time.monotonic() - started, 3)
        wait_for("the connection to the silent worker", lambda: dead_worker.accepted, 10)

        # A live worker joins; with two registered, new shards go round.
        w = self.worker(svc)
        self.assertEqual(w.heartbeat().status, 0)
        w.start_beat()
        for k in range(1, 4):
            s2 = self.create_index(c, T1 + k)
            T2 = T1 + k
            if wait_for_quiet(lambda: any(a.shard.shard_id == s2 for a in list(w.add_shard)), 3):
                break
        else:
            self.fail("no shard was given to the live worker")

        # Meanwhile the live worker's heartbeats, its appends and the
        # database side's calls go on as usual.
        beats = Calls(lambda n: w.heartbeat(), 0.3)
        appends = Calls(self.appender(c, w.addr, T2, s2, "live"), 0.2)
        dead = Calls(dead_beat, 0.5)
        dead_append = Calls(self.appender(c, dead_worker.addr, T1, s1, "silent"), 0.5)
        reader_node = self.reader("sorvel-live:1")
        r = c.calls["ReaderNodeHeartbeat"](reader_node.heartbeat_request([]), timeout=CALL_DEADLINE)
        self.assertEqual(r.status, 0)
        r = c.ReaderNodeHeartbeat(addr=dead_reader.addr, status=meta.ReaderNodeStatus(cpu_usage=0.1),
                                  sorvel_server_addr="sorvel-silent:1")
        self.assertEqual(r.status, 0)
        queries = []
        for _ in range(4):
            start = time.monotonic()
            r = c.GetShardLocalCacheInfo(table_id=T2, index_id=self.index_id)
            queries.append((time.monotonic() - start, r.status, [list(e.sorvel_server_addrs) for e in r.cache_infos]))
            time.sleep(0.5)
        # The push of the first shard to the silent worker ends at the
        # deadline of worker calls (10 s), well before the connection's
        # liveness check (a ping unanswered for 10 s, 10 s apart) would end it.
        gave_up = "failed to notify worker, shard=SMH { epoch: 1, shard_id: %d," % s1
        wait_for("the push to the silent worker to end", lambda: gave_up in svc.log_text(),
                 started + WORKER_CALL_DEADLINE + 4 - time.monotonic(), 0.2)
        for calls in (beats, appends, dead, dead_append):
            calls.stop()

        self.assertIsNone(svc.proc.poll())
        for took, st, placed in queries:
            # The warm-up call to the silent reader has a deadline of 1 s; the
            # placement falls back to the live reader.
            self.assertLess(took, 4, queries)
            self.assertEqual((st, placed), (0, [["sorvel-live:1"]]), queries)
        for calls, what in ((beats, "live heartbeat"), (appends, "live append")):
            self.assertTrue(calls.records, what)
            for start, took, outcome in calls.records:
                self.assertEqual(outcome, 0, what)
                self.assertLess(took, 2, "%s took %.1f s" % (what, took))
        self.assert_answered(dead, "heartbeat of the silent worker")
        self.assert_answered(dead_append, "append of the silent worker")

    def test_b_database_stopped_and_started_again(self):
        with Deadline(90, self.id()):
            self._database_outage()

    def _database_outage(self):
        db = _services["mariadb"]
        # Short deadlines on the database calls, for the frozen database.
        svc = self.start_service(mysql_url=db.url + "?query_timeout=2&connect_timeout=2&read_timeout=3&write_timeout=3"
                                 "&acquire_timeout=3")
        c, w, sid = self.one_index(svc)
        T = self.table_id
        beats = Calls(lambda n: w.heartbeat(), 0.3)
        appends = Calls(self.appender(c, w.addr, T, sid, "f"), 0.2)
        time.sleep(1)
        # Each change of the database is taken between two instants: an
        # append that ended before the first cannot have met it, one that
        # started after the second met it for sure. An append still running
        # as the database stops or freezes meets it half-way and is answered
        # by its deadline with whatever status; the windows leave it out.
        stopping = time.monotonic()
        db.stop()
        down = time.monotonic()
        time.sleep(max(0, stopping + 10 - time.monotonic()))
        db.start()
        up = time.monotonic()
        time.sleep(2)
        # Frozen: connections stay open, nothing answers; calls end at their
        # deadlines and their connections are not handed out again. An append
        # in flight as the database freezes holds the caller until its 2 s
        # deadline, so the first append to start in the freeze may start up
        # to a deadline and a period after it; the freeze lasts long enough
        # for that append to meet its own deadline before the thaw.
        freezing = time.monotonic()
        db.freeze()
        frozen = time.monotonic()
        time.sleep(6)
        db.thaw()
        thawed = time.monotonic()
        time.sleep(3)
        beats.stop()
        appends.stop()

        self.assertIsNone(svc.proc.poll(), svc.log_tail())
        self.assert_answered(beats, "heartbeat")
        self.assert_answered(appends, "append")
        self.assertEqual({o for s, took, o in appends.records if s + took < stopping}, {0})
        during = [o for s, _, o in appends.records if down + 2 < s < up - 1]
        self.assertTrue(during and 0 not in during, during)
        # The first calls after the return find working connections.
        after = [o for s, took, o in appends.records if up < s and s + took < freezing]
        self.assertTrue(after, "no append after the database returned")
        self.assertEqual(set(after), {0}, after)
        # The first call into the frozen database ends at its 2 s deadline.
        during = [o for s, _, o in appends.records if frozen < s < thawed - 2.5]
        self.assertTrue(during and during[0] != 0, during)
        after = [o for _, _, o in appends.since(thawed)]
        self.assertTrue(after, "no append after the database thawed")
        self.assertEqual(set(after), {0}, after)
        self.create_index(c, T + 1)

        # What the service answered 0 is stored, and only what it was sent;
        # a restart reads back what it held in memory.
        acked = {"f-%d" % n for n, (_, _, o) in enumerate(appends.records) if o == 0}
        before = self.manifest_of(c, T)
        held = [f.frag_path for f in before.frag_metas]
        self.assertEqual(len(held), len(set(held)))
        self.assertLessEqual(acked, set(held))
        self.assertLessEqual(set(held), {"f-%d" % n for n in range(len(appends.records))})
        self.assertEqual(svc.stop(), 0)
        svc.start()
        self.assertEqual(self.manifest_of(c, T), before)

    def test_b3_import_uploads_tried_again_through_database_freezes_add_each_partition_once(self):
        with Deadline(120, self.id()):
            self._uploads_through_freezes()

    def _uploads_through_freezes(self):
        # Eight callers upload partitions of one import, each trying a call
        # again until it is answered 0, as the database side does; the
        # database freezes three times under them, so that commits in flight
        # meet their deadline ("COMMIT outcome unknown") and land at the thaw.
        db = _services["mariadb"]
        svc = self.start_service(mysql_url=db.url + "?query_timeout=2&connect_timeout=2&read_timeout=3&write_timeout=3"
                                 "&acquire_timeout=3")
        c = self.client(svc)
        zt = "e2e-freeze-%d" % self.table_id
        r = c.GetImportStoragePrefix(zemra_task_id=zt, table_id=self.table_id, index_ids=[5, 6])
        self.assertEqual(r.status, 0, r.error_message)
        job_id = r.job_id
        stop = threading.Event()
        answers = []  # (partition, status) of every call
        lock = threading.Lock()

        def upload(caller):
            n = 0
            while not stop.is_set():
                part = "%d-%d" % (caller, n)
                while True:
                    try:
                        got = c.FinishImportPartitionUpload(
                            zemra_task_id=zt, key_range=schema.KeyRange(start_key=part.encode(), end_key=b"z"),
                            storage_uri="s3://bkt/part-" + part).status
                    except grpc.RpcError as e:
                        got = str(e.code())
                    with lock:
                        answers.append((part, got))
                    if got == 0:
                        break
                    time.sleep(0.2)
                n += 1
                time.sleep(0.05)

        threads = [threading.Thread(target=upload, args=(i,), daemon=True) for i in range(8)]
        for t in threads:
            t.start()
        for _ in range(3):
            time.sleep(2)
            db.freeze()
            time.sleep(4)
            db.thaw()
        time.sleep(2)
        stop.set()
        for t in threads:
            t.join(30)
        self.assertIsNone(svc.proc.poll(), svc.log_tail())
        failed = [part for part, got in answers if got != 0]
        self.assertTrue(failed, "no call met the freezes")
        acked = {part for part, got in answers if got == 0}
        rows = mysql_query("SELECT JSON_UNQUOTE(JSON_EXTRACT(parameters, '$.location')), "
                           "JSON_EXTRACT(parameters, '$.index_id') FROM nusk.nusk_import_jobs_task "
                           "WHERE job_id=%d" % job_id, db.url)
        # One task per partition and index: none twice, none missing.
        tasks = [(loc, idx) for loc, idx in rows]
        self.assertEqual(len(tasks), len(set(tasks)), sorted(tasks))
        self.assertEqual({loc for loc, _ in tasks}, {"s3://bkt/part-" + p for p in acked})
        self.assertEqual(len(tasks), 2 * len(acked))

    def test_b2_appends_end_by_their_deadline_while_the_database_is_frozen(self):
        # The database frozen under appends, as tests/e2e/db_freeze.py
        # measures it (its figures go to the log): with query_timeout=3 and
        # the connector's read time-out at its 60 s, every append ends by its
        # deadline and a margin (the write and the read-back of its row are
        # one call: apart, an append took 6 to 9 s), heartbeats are answered
        # throughout, every shard takes appends again soon after the thaw,
        # and nothing acknowledged is lost.
        deadline, margin = 3, 2.5
        with Deadline(150, self.id()):
            r = db_freeze.measure(self.dir.name, _services["mariadb"], _services["etcd"], query_timeout=deadline,
                                  freeze=8, shards=4, warmup=2, after=6)
        db_freeze.report(r, sys.stderr)
        self.assertGreater(r["failed_during"], 0, "no append met the frozen database")
        self.assertLess(r["longest"], deadline + margin)
        self.assertLess(r["longest_beat"], 2)
        self.assertEqual(r["beats_failed"], 0)
        self.assertTrue(all(b is not None and b < 4 for b in r["back"]), r["back"])
        self.assertTrue(r["safe"], "an acknowledged fragment is missing, or held twice")

    def test_c_etcd_stopped_and_started_then_leader_killed(self):
        with Deadline(120, self.id()):
            self._etcd_outage()

    def _etcd_outage(self):
        etcd = _services["etcd"]
        a = self.start_service("a")
        c, w, sid = self.one_index(a)
        w.start_beat()  # also between the measured stretches: a silent worker is removed
        T = self.table_id

        # Two outages: one shorter than the lease's time-to-live (the lease
        # survives it) and one longer (the instance campaigns anew).
        for k, outage in enumerate((4, CAMPAIGN_TTL + 2), 1):
            with self.subTest(outage=outage):
                self._etcd_down_and_back(etcd, c, w, sid, outage, "e%d" % k, T + k)
        self.assertTrue(a.leading())

        # A second instance waits; once the leader is killed it takes over
        # when the dead leader's lease lapses.
        b = self.start_service("b", lead=False)
        cb = self.client(b)
        self.assertTrue(a.leading())
        w.pause_beat()
        w.retarget(b.target)
        self.assertEqual(w.heartbeat().status, 0)
        w.start_beat()
        a.kill()
        killed = time.monotonic()

        def b_creates():
            return cb.CreateIndex(**index_request(T + 3, self.index_id)).status == 0
        wait_for("the second instance to take over", b_creates, CAMPAIGN_TTL + 10, 0.2)
        handover = time.monotonic() - killed
        self.assertTrue(b.leading())
        sys.stderr.write("handover after %.1f s\n" % handover)
        self.assertLess(handover, CAMPAIGN_TTL + 2)

    def _etcd_down_and_back(self, etcd, c, w, sid, outage, prefix, new_table):
        # Without etcd: whatever needs no leader term goes on.
        T = self.table_id
        beats = Calls(lambda n: w.heartbeat(), 0.3)
        appends = Calls(self.appender(c, w.addr, T, sid, prefix), 0.2)
        queries = Calls(lambda n: self.manifest_of(c, T), 0.3)
        down = time.monotonic()
        etcd.stop()
        time.sleep(outage)
        start = time.monotonic()
        c.CreateIndex(**index_request(new_table, self.index_id))  # answered, with whatever status
        self.assertLess(time.monotonic() - start, CALL_DEADLINE)
        etcd.start()
        up = time.monotonic()
        time.sleep(1)
        for calls in (beats, appends, queries):
            calls.stop()
        for calls, what in ((beats, "heartbeat"), (appends, "append"), (queries, "manifest")):
            self.assertEqual({o for _, _, o in calls.records}, {0}, what)
            self.assertTrue(calls.since(up), what)
            self.assertTrue([s for s, _, _ in calls.records if down < s < up], what)

        # Back with etcd, the instance leads again: shards can be added.
        def created():
            return c.CreateIndex(**index_request(new_table, self.index_id)).status == 0
        wait_for("index creation to work again", created, CAMPAIGN_TTL + 15, 0.5)
        sys.stderr.write("index creation again %.1f s after etcd returned from %d s away\n"
                         % (time.monotonic() - up, outage))

    def test_d_service_killed_during_appends(self):
        with Deadline(60, self.id()):
            self._killed_during_appends()

    def _killed_during_appends(self):
        svc = self.start_service(shard={"auto_compaction": "false", "enable_split": "false",
                                        "enable_merge": "false"})
        c = self.client(svc)
        w = self.worker(svc)
        self.assertEqual(w.heartbeat().status, 0)
        w.start_beat()
        tables = [self.table_id, self.table_id + 1]
        shards = [self.create_index(c, T) for T in tables]
        for s in shards:
            self.holding(w, s)
        streams = [Calls(self.appender(c, w.addr, T, s, "k%d" % i), 0) for i, (T, s) in
                   enumerate(zip(tables, shards))]
        wait_for("appends", lambda: all(len(s.records) > 50 for s in streams), 20, 0.05)
        svc.kill()
        for s in streams:
            s.stop()
        svc.start(lead=False)
        beats_before = len(w.replies)
        c = self.client(svc)  # the old channel backs off after the refused connections
        for i, (T, s) in enumerate(zip(tables, shards)):
            acked = ["k%d-%d" % (i, n) for n, (_, _, o) in enumerate(streams[i].records) if o == 0]
            m = self.manifest_of(c, T)
            held = [f.frag_path for f in m.frag_metas]
            self.assertEqual(m.shard_id, s)
            self.assertEqual(len(held), len(set(held)), "a fragment twice in the manifest")
            self.assertLessEqual(set(acked), set(held))
            self.assertLessEqual(len(held), len(streams[i].records))
            self.assertGreater(len(acked), 50)
        # The restored shard takes the next append once, after all of them.
        wait_for("the worker to beat to the new process",
                 lambda: len(w.replies) > beats_before and w.replies[-1].status == 0, 10)
        append = self.appender(c, w.addr, tables[0], shards[0], "after")
        self.assertEqual(append(0).status, 0)
        held = [f.frag_path for f in self.manifest_of(c, tables[0]).frag_metas]
        self.assertEqual((held.count("after-0"), held[-1]), (1, "after-0"))


def wait_for_quiet(fn, timeout):
    try:
        return wait_for("", fn, timeout)
    except AssertionError:
        return None


if __name__ == "__main__":
    unittest.main(verbosity=2)
