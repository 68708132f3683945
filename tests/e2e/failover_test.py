"""Failover end to end: two real instances over one database and one etcd,
with fake workers. The instance that wins the term serves what the store
holds (also what the other instance made after this one started), the
instance without the term never has a worker drop a shard, and a change made
at the other instance is followed."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Deadline, MetaClient, Scenario, frag, handle, index_request, mysql_query,  # noqa: E402
                     needs_services, schema, table_key, wait_for)

# The leases of the leader campaign live this long (seconds).
CAMPAIGN_TTL = 10
NOT_LEADING = "handle_heartbeat: not the leader"


@needs_services
class Failover(Scenario):
    index_id = 9

    def manifest_of(self, c, table_id):
        return c.DebugGetShardManifest(table_id=table_id, index_id=self.index_id,
                                       key_range=schema.KeyRange(start_key=table_key(table_id)))

    def create_index(self, c, table_id):
        r = c.CreateIndex(**index_request(table_id, self.index_id))
        self.assertEqual((r.status, r.error_message), (0, ""))
        return self.manifest_of(c, table_id).shard_id

    def append(self, c, w, table_id, shard_id, name, n):
        f = frag(name, 100, handle(table_id, 2 * n), handle(table_id, 2 * n), handle(table_id, 2 * n + 1))
        return c.AppendDeltaFragMeta(table_id=table_id, index_id=self.index_id, shard_id=shard_id,
                                     worker_node_addr=w.addr, frag_metas=[f]).status

    def holding(self, w, shard_id):
        wait_for("the worker to be given shard %d" % shard_id, lambda: shard_id in dict(w.shards), 15)

    def two_instances(self):
        """A leading, B started after it and waiting; a worker of A holding
        the shard of an index made after B started."""
        a = self.start_service("a")
        b = self.start_service("b", lead=False)
        self.assertTrue(a.leading())
        ca, cb = self.client(a), self.client(b)
        w = self.worker(a)
        self.assertEqual(w.heartbeat().status, 0)
        sid = self.create_index(ca, self.table_id)
        self.holding(w, sid)
        return a, b, ca, cb, w, sid

    def test_the_new_leader_serves_the_store_and_the_standby_drops_no_shard(self):
        with Deadline(120, self.id()):
            a, b, ca, cb, w, sid = self.two_instances()
            T = self.table_id
            acked = ["a-%d" % n for n in range(3) if self.append(ca, w, T, sid, "a-%d" % n, n) == 0]
            self.assertEqual(len(acked), 3)

            # The worker beats to the standby too: it is told to drop nothing
            # the standby does not hold, and the standby says so once.
            for _ in range(3):
                reply = cb.calls["WorkerNodeHeartbeat"](w.heartbeat_request(), timeout=cb.timeout)
                self.assertEqual((reply.status, list(reply.to_remove)), (0, []))
            self.assertEqual(b.log_text().count(NOT_LEADING), 1)

            a.kill()
            killed = time.monotonic()
            wait_for("the standby to lead", b.leading, CAMPAIGN_TTL + 10, 0.1)
            led = time.monotonic() - killed

            def served():
                m = self.manifest_of(cb, T)
                return m.status == 0 and m.shard_id == sid
            wait_for("the new leader to serve the shard", served, 10, 0.05)
            serving = time.monotonic() - killed
            held = [f.frag_path for f in self.manifest_of(cb, T).frag_metas]
            self.assertLessEqual(set(acked), set(held))
            self.assertIn("leader term", b.log_text())
            sys.stderr.write("standby leads %.1f s after the kill, serves the shard after %.1f s\n"
                             % (led, serving))

            # The worker, now beating to B, keeps its shard; appends and a
            # repeated creation answer 0.
            w.retarget(b.target)
            for _ in range(2):
                reply = w.heartbeat()
                self.assertEqual(reply.status, 0)
                self.assertNotIn(sid, list(reply.to_remove))
            self.assertIn(sid, dict(w.shards))
            self.assertEqual(self.append(cb, w, T, sid, "b-0", 10), 0)
            r = cb.CreateIndex(**index_request(T, self.index_id))
            self.assertEqual(r.status, 0, r.error_message)  # "already created"
            self.assertIn("b-0", [f.frag_path for f in self.manifest_of(cb, T).frag_metas])

    def test_a_drop_at_the_standby_takes_the_index_out_of_the_leader(self):
        with Deadline(90, self.id()):
            a, b, ca, cb, w, sid = self.two_instances()
            T = self.table_id
            self.assertEqual(self.append(ca, w, T, sid, "a-0", 0), 0)
            w.start_beat()
            r = cb.DropIndex(table_id=T, index_id=self.index_id)
            self.assertEqual((r.status, r.error_message), (0, ""))
            rows = mysql_query("SELECT COUNT(*) FROM nusk.nusk_shard_meta WHERE table_id=%d" % T)
            self.assertEqual(rows, [["0"]])

            # The leader's next update of the shard misses its row: the index
            # leaves its memory, and the worker is told to drop the shard.
            self.assertNotEqual(self.append(ca, w, T, sid, "a-1", 1), 0)
            wait_for("the leader to forget the index", lambda: self.manifest_of(ca, T).status != 0, 10, 0.1)
            wait_for("the worker to drop the shard", lambda: sid not in dict(w.shards), 10, 0.1)
            self.assertIn("was removed at another instance", a.log_text())

    def test_the_leader_follows_a_drop_at_the_standby_without_an_update_of_the_shard(self):
        with Deadline(90, self.id()):
            a, b, ca, cb, w, sid = self.two_instances()
            T = self.table_id
            w.start_beat()
            r = cb.DropIndex(table_id=T, index_id=self.index_id)
            self.assertEqual((r.status, r.error_message), (0, ""))
            # Nothing updates the shard at the leader: its patrol's look at
            # the store meets the rows gone.
            wait_for("the leader to forget the index", lambda: self.manifest_of(ca, T).status != 0, 20, 0.1)
            wait_for("the worker to drop the shard", lambda: sid not in dict(w.shards), 10, 0.1)
            self.assertIn("was removed at another instance", a.log_text())


if __name__ == "__main__":
    unittest.main()
