"""End to end: the real meta_service_server against the test MariaDB and
etcd, fake worker and reader nodes over gRPC, and a client in the role of the
database side. A few long scenarios, each under a deadline."""

import os
import sys
import unittest
import urllib.parse

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (S3, Deadline, Scenario, config_text, frag, handle, index_request, mysql_query, needs_services,  # noqa: E402
                     schema, table_key, wait_for)


def paths(frags):
    return [f.frag_path for f in frags]


@needs_services
class ShardLife(Scenario):
    index_id = 3

    def test_index_from_creation_through_split_cache_restart_merge_to_drop(self):
        with Deadline(240, self.id()):
            self._run()

    def _run(self):
        T, I = self.table_id, self.index_id
        svc = self.start_service()
        c = self.client(svc)
        w = self.worker(svc)
        self.assertEqual(w.heartbeat().status, 0)
        w.start_beat()

        # --- create: the first shard covers the table and goes to the worker
        self.assertEqual(c.CreateIndex(table_info=index_request(T, I)["table_info"]).status, 2)
        r = c.CreateIndex(**index_request(T, I))
        self.assertEqual((r.status, r.error_message), (0, ""))
        r = c.CreateIndex(**index_request(T, I))
        self.assertEqual(r.status, 0)
        self.assertTrue(r.error_message.startswith("create_index: already created "), r.error_message)

        m = self.manifest(c, table_key(T))
        self.assertEqual((m.status, list(m.frag_metas)), (0, []))
        sid = m.shard_id
        add = wait_for("AddShard of the first shard", lambda: next(
            (a for a in list(w.add_shard) if a.shard.shard_id == sid), None), 30)
        self.assertEqual((add.shard.start_key, add.shard.end_key, add.shard.epoch),
                         (table_key(T), table_key(T + 1), 1))
        self.assertEqual((add.index_info.table_id, add.index_info.index_id), (T, I))
        self.assertEqual((add.frag_upload_location.bucket, add.frag_upload_location.prefix),
                         (S3["bucket"], S3["prefix"] + "/frags"))

        # --- refusals: each names the check that failed, nothing changes
        outside = frag("out", 10, handle(T, 1), handle(T, 1), table_key(T + 1))
        for name, fields, want in (
                ("worker not registered", dict(shard_id=sid, worker_node_addr="http://127.0.0.1:9"), 13),
                ("shard not on the worker", dict(shard_id=sid + 1_000_000_007, worker_node_addr=w.addr), 14),
                ("fragment outside the range", dict(shard_id=sid, worker_node_addr=w.addr, frag_metas=[outside]), 16)):
            with self.subTest(name):
                r = c.AppendDeltaFragMeta(table_id=T, index_id=I, **fields)
                self.assertEqual(r.status, want)
        self.assertEqual(self.manifest(c, handle(T, 1)).status, 11)
        self.assertEqual(c.DebugGetShardManifest(table_id=T, index_id=I + 1,
                                                 key_range=schema.KeyRange(start_key=table_key(T))).status, 12)
        self.assertEqual(self.manifest(c, table_key(T)).seq, m.seq)
        with self.assertRaises(grpc.RpcError) as e:
            c.GetIndexProgress(table_id=T, index_id=I)
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
        self.assertEqual(e.exception.details(), "not yet implemented")

        # --- delta appends: each commits one sequence number
        seq = m.seq
        for i in range(1, 4):
            f = frag("d%d" % i, 1000, handle(T, 0x10 + 2 * i), handle(T, 0x10 + 2 * i), handle(T, 0x11 + 2 * i))
            r = c.AppendDeltaFragMeta(table_id=T, index_id=I, shard_id=sid, worker_node_addr=w.addr,
                                      frag_metas=[f], last_cdc_file="cdc-%d" % i)
            self.assertEqual(r.status, 0, i)
            m = self.manifest(c, table_key(T))
            self.assertEqual((m.shard_id, m.seq, paths(m.frag_metas)),
                             (sid, seq + i, ["d%d" % k for k in range(1, i + 1)]))

        # --- compaction: level 0 reached its trigger, the worker is asked,
        # reports it finished, and the manifest holds the output
        creq = wait_for("CompactFragments", lambda: list(w.compact)[0] if w.compact else None, 30)
        self.assertEqual((creq.shard.shard_id, creq.table_id, creq.index_id), (sid, T, I))
        self.assertEqual(paths(creq.input_frags), ["d1", "d2", "d3"])
        out = frag("c1", 3000, handle(T, 0x12), handle(T, 0x13), handle(T, 0x17), count=30)
        finish = dict(addr=w.addr, shard=creq.shard, table_id=T, index_id=I, seq=creq.seq, timestamp=creq.timestamp,
                      leader_term=creq.leader_term, input_frags=creq.input_frags, output_frags=[out])
        self.assertEqual(c.FinishCompactFragments(**finish).status, 0)
        w.finish(creq)
        self.assertEqual(c.FinishCompactFragments(**finish).status, 15)
        m = self.manifest(c, table_key(T))
        self.assertEqual((m.shard_id, paths(m.frag_metas)), (sid, ["c1"]))
        self.assertEqual(len(w.compact), 1)

        # --- split: a base fragment takes the shard past 0.75 MiB; its middle
        # handle is the split key
        big = frag("b1", 800_000, handle(T, 0x5000), handle(T, 0x5000), handle(T, 0x6000), count=8000)
        self.assertEqual(c.AppendBaseFragMeta(table_id=T, index_id=I, frag_metas=[big]).status, 0)
        left = wait_for("the split", lambda: (lambda m: m if m.shard_id != sid else None)(
            self.manifest(c, table_key(T))), 30)
        right = self.manifest(c, handle(T, 0x5000))
        self.assertEqual((left.status, paths(left.frag_metas)), (0, ["c1"]))
        self.assertEqual((right.status, paths(right.frag_metas)), (0, ["b1"]))
        children = {left.shard_id, right.shard_id}
        self.assertEqual(len(children | {sid}), 3)
        wait_for("the worker to hold the children instead of the parent",
                 lambda: set(w.shards) >= children and sid not in w.shards, 30)
        epochs = {a.shard.shard_id: a.shard.epoch for a in list(w.add_shard) if a.shard.shard_id in children}
        self.assertEqual(epochs, {left.shard_id: 3, right.shard_id: 3})

        # --- cache placement: a query places both children on the reader
        rd = self.reader("sorvel-e2e:4000")
        r = c.ReaderNodeHeartbeat(**_fields(rd.heartbeat_request([])))
        self.assertEqual((r.status, list(r.confirmed_shards), list(r.stale_shards)), (0, [], []))
        self.assertEqual(c.GetShardLocalCacheInfo(table_id=0, index_id=I).status, 1)
        r = c.GetShardLocalCacheInfo(table_id=T, index_id=I)
        self.assertEqual(r.status, 0)
        self.assertEqual([(e.shard.shard_id, list(e.sorvel_server_addrs)) for e in r.cache_infos],
                         [(left.shard_id, ["sorvel-e2e:4000"]), (right.shard_id, ["sorvel-e2e:4000"])])
        self.assertEqual(sorted(x.shard.shard_id for x in rd.warmups), sorted(children))
        for x in rd.warmups:
            self.assertEqual((x.index_info.index_id, x.table_info.table_id), (I, T))
        r = c.GetShardLocalCacheInfo(table_id=T, index_id=I, limit=1)
        self.assertEqual([e.shard.shard_id for e in r.cache_infos], [left.shard_id])
        self.assertEqual(len(rd.warmups), 2)  # both answers came from the allocations
        stale = 1 << 60
        r = c.ReaderNodeHeartbeat(**_fields(rd.heartbeat_request([left.shard_id, right.shard_id, stale])))
        self.assertEqual(sorted(h.shard_id for h in r.confirmed_shards), sorted(children))
        self.assertEqual([(h.shard_id, h.start_key, h.epoch) for h in r.stale_shards], [(stale, b"", 0)])

        # --- restart: the restored manifests equal those before, and the
        # reader side is rebuilt from them
        before = {k: self.manifest(c, k) for k in (table_key(T), handle(T, 0x5000))}
        self.assertEqual(svc.stop(), 0)
        svc.start()
        after = {k: self.manifest(c, k) for k in before}
        self.assertEqual(after, before)
        r = c.ReaderNodeHeartbeat(**_fields(rd.heartbeat_request([left.shard_id, right.shard_id])))
        self.assertEqual(sorted(h.shard_id for h in r.confirmed_shards), sorted(children))
        r = c.GetShardLocalCacheInfo(table_id=T, index_id=I)
        self.assertEqual([e.shard.shard_id for e in r.cache_infos], [left.shard_id, right.shard_id])
        self.assertEqual(len(rd.warmups), 2)

        # --- merge: restarted with a larger nominal shard size, both children
        # are cold and small enough together; the patrol merges them
        self.assertEqual(svc.stop(), 0)
        svc.write_config(lambda addr: config_text(addr, shard={"max_size": '"64MiB"'}))
        svc.start()
        merged = wait_for("the merge", lambda: (lambda m: m if m.status == 0 and m.shard_id not in children else None)(
            self.manifest(c, table_key(T))), 45)
        self.assertEqual(sorted(paths(merged.frag_metas)), ["b1", "c1"])
        self.assertEqual(self.manifest(c, handle(T, 0x5000)).status, 11)
        wait_for("the worker to hold the merged shard alone",
                 lambda: merged.shard_id in w.shards and not (set(w.shards) & children), 30)
        add = [a for a in list(w.add_shard) if a.shard.shard_id == merged.shard_id][0]
        self.assertEqual((add.shard.start_key, add.shard.end_key, add.shard.epoch),
                         (table_key(T), table_key(T + 1), 4))

        # --- drop: store rows, memory and the worker all let go
        r = c.DropIndex(table_id=T, index_id=I)
        self.assertEqual((r.status, r.error_message), (0, ""))
        self.assertEqual(self.manifest(c, table_key(T)).status, 12)
        wait_for("the worker to drop the merged shard", lambda: merged.shard_id not in w.shards, 30)
        self.assertEqual(mysql_query("SELECT count(*) FROM nusk.nusk_shard_meta WHERE table_id=%d" % T), [["0"]])
        self.assertEqual(mysql_query("SELECT count(*) FROM nusk.nusk_index_meta WHERE table_id=%d" % T), [["0"]])
        self.assertEqual(c.DropIndex(table_id=T, index_id=I).status, 0)
        w.pause_beat()
        self.assertEqual(svc.stop(), 0)
        self.assertIn("MetaServiceServer stopped successfully...", svc.log_text())


@needs_services
class ImportJob(Scenario):
    def test_import_job_through_the_four_methods_to_finished(self):
        with Deadline(150, self.id()):
            self._run()

    def _run(self):
        T = self.table_id
        svc = self.start_service()
        c = self.client(svc)
        w = self.worker(svc)
        self.assertEqual(w.heartbeat().status, 0)
        w.start_beat()
        zid = "e2e-import-%d" % T

        # --- refusals answer 2 without touching the store
        for fields, text in (
                (dict(zemra_task_id=zid, table_id=0, index_ids=[5]),
                 "failed to start import index, table_id is 0 or index_ids is empty"),
                (dict(zemra_task_id=zid, table_id=T, index_ids=[]),
                 "failed to start import index, table_id is 0 or index_ids is empty")):
            r = c.GetImportStoragePrefix(**fields)
            self.assertEqual((r.status, r.error_message, r.job_id, r.storage_prefix), (2, text, 0, ""))

        # --- the job and its storage location, the same on a repeat
        p = c.GetImportStoragePrefix(zemra_task_id=zid, table_id=T, index_ids=[5])
        self.assertEqual((p.status, p.error_message), (0, ""))
        self.assertGreater(p.job_id, 0)
        self.assertEqual(_location(p.storage_prefix), ("s3", S3["bucket"],
                         "/%s/t_%d/i_5/import/%d" % (S3["prefix"], T, p.job_id),
                         {"access-key": [S3["access_key"]], "secret-access-key": [S3["secret_key"]],
                          "endpoint": [S3["endpoint"]]}))
        again = c.GetImportStoragePrefix(zemra_task_id=zid, table_id=T, index_ids=[5])
        self.assertEqual((again.job_id, again.storage_prefix), (p.job_id, p.storage_prefix))
        many = c.GetImportStoragePrefix(zemra_task_id=zid + "-all", table_id=T, index_ids=[5, 6])
        self.assertEqual(_location(many.storage_prefix)[2], "/%s/t_%d/i_all/import/%d" % (S3["prefix"], T, many.job_id))
        # A job closed without any partition has nothing left to wait for.
        self.assertEqual(c.FinishImportIndexUpload(zemra_task_id=zid + "-all").status, 0)
        # A job whose upload the database side reports failed does not finish as a success.
        broken = c.GetImportStoragePrefix(zemra_task_id=zid + "-broken", table_id=T, index_ids=[5])
        self.assertEqual(c.FinishImportPartitionUpload(zemra_task_id=zid + "-broken", storage_uri="s3://x/broken",
                                                       key_range=schema.KeyRange(start_key=b"\x09")).status, 0)
        self.assertEqual(c.FinishImportIndexUpload(zemra_task_id=zid + "-broken", status=1,
                                                   error_message="upload broke").status, 0)

        # --- partitions: refused forms, an unknown job, then two uploads
        for fields, text in (
                (dict(storage_uri="s3://x/y"), "failed to mark partition upload finished, key_range is None"),
                (dict(key_range=schema.KeyRange(), storage_uri="s3://x/y"),
                 "failed to mark partition upload finished, key_range is empty"),
                (dict(key_range=schema.KeyRange(start_key=b"\x01")),
                 "failed to mark partition upload finished, storage_uri is empty")):
            r = c.FinishImportPartitionUpload(zemra_task_id=zid, **fields)
            self.assertEqual((r.status, r.error_message), (2, text))
        r = c.FinishImportPartitionUpload(zemra_task_id=zid + "-none", key_range=schema.KeyRange(start_key=b"\x01"),
                                          storage_uri="s3://x/y")
        self.assertEqual(r.status, 1)
        self.assertNotEqual(r.error_message, "")
        uris = [p.storage_prefix.replace("?", "/part-%d.sst?" % i) for i in range(2)]
        for uri, kr in zip(uris, (schema.KeyRange(start_key=b"\x00\xab"),
                                  schema.KeyRange(start_key=b"\x01", end_key=b"\x02"))):
            r = c.FinishImportPartitionUpload(zemra_task_id=zid, key_range=kr, storage_uri=uri)
            self.assertEqual((r.status, r.error_message), (0, ""))
        rows = mysql_query("SELECT task_id, status, JSON_UNQUOTE(JSON_EXTRACT(parameters, '$.start_key')) FROM "
                           "nusk.nusk_import_jobs_task WHERE job_id=%d ORDER BY task_id" % p.job_id)
        self.assertEqual([r[2] for r in rows], ["00ab", "01"])
        tasks = {int(r[0]) for r in rows}

        # --- the job manager hands both tasks to the worker
        writes = wait_for("ImportWrite of both tasks", lambda: (lambda ws: ws if {x.task_id for x in ws} >= tasks
                                                                else None)(list(w.import_write)), 40)
        mine = sorted((x for x in writes if x.task_id in tasks), key=lambda x: x.task_id)
        self.assertEqual([(x.table_id, x.index_id, x.storage_uri) for x in mine], [(T, 5, u) for u in uris])

        # --- the worker reports both built, the database side closes the upload
        for t in sorted(tasks):
            r = c.FinishImportPartitionBuild(table_id=T, index_id=5, task_id=t, status=0)
            self.assertEqual((r.status, r.error_message), (0, ""))
        self.assertEqual(c.FinishImportIndexUpload(zemra_task_id=zid, status=0).status, 0)
        self.assertEqual({r[0] for r in mysql_query(
            "SELECT status FROM nusk.nusk_import_jobs_task WHERE job_id=%d" % p.job_id)}, {"finish"})
        jobs = "SELECT status FROM nusk.nusk_import_jobs WHERE job_id IN (%d, %d, %d) ORDER BY job_id" % (
            p.job_id, many.job_id, broken.job_id)
        # The job without partitions may end either way, as long as it ends.
        wait_for("the jobs to end", lambda: (lambda st: st[0] == ["finished"] and st[1] in (["finished"], ["failed"])
                                             and st[2] == ["failed"])(mysql_query(jobs)), 45, 0.5)
        # Task locations carry the credentials to the worker, never into a log line.
        self.assertNotIn(S3["secret_key"], svc.log_text())
        w.pause_beat()
        self.assertEqual(svc.stop(), 0)


@needs_services
class Texts(Scenario):
    """Names, paths and ids beyond ASCII come back as they were given, also
    after a restart reads them from the database."""
    index_id = 4

    def test_non_ascii_names_and_paths_survive_a_restart(self):
        with Deadline(120, self.id()):
            self._run()

    def _run(self):
        T, I = self.table_id, self.index_id
        svc = self.start_service()
        c = self.client(svc)
        w = self.worker(svc)
        self.assertEqual(w.heartbeat().status, 0)
        w.start_beat()
        req = index_request(T, I)
        req["table_info"].table_name = "表😀"
        req["table_info"].columns[1].column_name = "正文"
        req["index_info"].index_name = "索引😀"
        req["index_info"].columns[0].column_name = "正文"
        r = c.CreateIndex(**req)
        self.assertEqual((r.status, r.error_message), (0, ""))
        sid = self.manifest(c, table_key(T)).shard_id
        wait_for("AddShard of the first shard", lambda: sid in w.shards, 30)
        f = frag("路径/😀", 1000, handle(T, 1), handle(T, 1), handle(T, 2))
        r = c.AppendDeltaFragMeta(table_id=T, index_id=I, shard_id=sid, worker_node_addr=w.addr, frag_metas=[f],
                                  last_cdc_file="cdc/变更😀")
        self.assertEqual(r.status, 0)
        zid = "任务😀-%d" % T
        job = c.GetImportStoragePrefix(zemra_task_id=zid, table_id=T, index_ids=[I])
        self.assertEqual(job.status, 0)
        before = self.manifest(c, table_key(T))
        self.assertEqual(paths(before.frag_metas), ["路径/😀"])
        self.assertEqual(before.frag_metas[0].segs[0].seg_id, "路径/😀-s0")

        self.assertEqual(svc.stop(), 0)
        svc.start()
        self.assertEqual(self.manifest(c, table_key(T)), before)
        # The restored descriptions go out as they came in: a reader that
        # caches the shard is warmed up with them.
        rd = self.reader("sorvel-texts:4000")
        self.assertEqual(c.ReaderNodeHeartbeat(**_fields(rd.heartbeat_request([]))).status, 0)
        self.assertEqual(c.GetShardLocalCacheInfo(table_id=T, index_id=I).status, 0)
        warm = wait_for("the warm-up", lambda: list(rd.warmups), 30)[0]
        self.assertEqual(warm.index_info, req["index_info"])
        self.assertEqual(warm.table_info, req["table_info"])
        again = c.GetImportStoragePrefix(zemra_task_id=zid, table_id=T, index_ids=[I])
        self.assertEqual((again.status, again.job_id, again.storage_prefix), (0, job.job_id, job.storage_prefix))
        w.pause_beat()
        self.assertEqual(svc.stop(), 0)


def _fields(msg):
    return {f.name: v for f, v in msg.ListFields()}


def _location(uri):
    u = urllib.parse.urlsplit(uri)
    return u.scheme, u.netloc, u.path, urllib.parse.parse_qs(u.query)


if __name__ == "__main__":
    unittest.main(verbosity=2)
