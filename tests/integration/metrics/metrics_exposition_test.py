"""Reads the exposition of the metrics demo with an independent parser and
checks families, help texts, labels and bucket counts after known updates."""

import gzip
import math
import os
import subprocess
import sys
import tempfile
import unittest

from prometheus_client.parser import text_string_to_metric_families

DEMO = os.path.join(os.environ.get("NUSK_BUILD_DIR", "build"), "bin", "nusk_metrics_dump_demo")
INF = math.inf


def run(*args):
    return subprocess.run([DEMO, *args], check=True, capture_output=True, text=True).stdout


def families(text):
    return {f.name: f for f in text_string_to_metric_families(text)}


def buckets(fam, **labels):
    """{le: cumulative count} of one histogram series."""
    out = {}
    for s in fam.samples:
        if s.name.endswith("_bucket") and all(s.labels.get(k) == v for k, v in labels.items()):
            out[float(s.labels["le"])] = s.value
    return out


def sample(fam, suffix="", **labels):
    # The parser reports counter samples under the name with "_total".
    names = {fam.name + suffix, fam.name + suffix + "_total"}
    for s in fam.samples:
        if s.name in names and s.labels == labels:
            return s.value
    raise KeyError((fam.name, suffix, labels))


SERVICE = {
    "nusk_meta_shard_count": ("gauge", "Number of shards"),
    "nusk_meta_index_count": ("gauge", "Number of indexes"),
    "nusk_meta_shard_event_count": ("counter", "Number of shard events"),
    "nusk_meta_shard_task_duration": ("histogram", "The time takes to handle shard tasks"),
    "nusk_meta_shard_size": ("histogram", "Bucketed histogram of approximate shard size"),
    "nusk_backend_delay_duration": ("histogram", "Bucketed histogram of backend"),
    "nusk_meta_shard_cache_hit_count": ("counter", "Number of shard cache hits"),
    "nusk_meta_shard_cache_warm_up_latency": ("histogram", "Bucketed histogram of shard cache warm up latency."),
    "nusk_meta_shard_cache_reader_count": ("gauge", "Number of active reader nodes"),
    "nusk_meta_reader_shard_count": ("gauge", "Total shards tracked by reader module (event-driven)."),
}


class Exposition(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = run()
        cls.fams = families(cls.text)
        cls.jemalloc = run("--jemalloc").strip() == "1"

    def test_service_families_names_help_and_types(self):
        for name, (kind, help_) in SERVICE.items():
            self.assertIn(name, self.fams)
            self.assertEqual(self.fams[name].type, kind, name)
            self.assertEqual(self.fams[name].documentation, help_, name)
        # Never touched, so never registered.
        self.assertNotIn("nusk_meta_shard_cache_miss_count", self.fams)
        self.assertNotIn("nusk_meta_shard_cache_allocate_count", self.fams)

    def test_labels_and_values(self):
        f = self.fams
        self.assertEqual(sample(f["nusk_meta_shard_count"], type="total"), 7)
        self.assertEqual(sample(f["nusk_meta_index_count"], type="total"), 2)
        self.assertEqual(sample(f["nusk_meta_shard_event_count"], type="split"), 2)
        self.assertEqual(sample(f["nusk_meta_shard_event_count"], type="merge_failed_overlap"), 5)
        self.assertIn('\nnusk_meta_shard_event_count{type="split"} 2\n', self.text)
        self.assertEqual(sample(f["nusk_meta_shard_cache_hit_count"]), 4)
        self.assertEqual(sample(f["nusk_meta_reader_shard_count"]), 11)
        esc = f["nusk_demo_escapes"]
        self.assertEqual(esc.documentation, "Help with \\ and\nline")
        self.assertEqual(esc.samples[0].labels, {"path": 'a"b\\c\nd'})

    def test_bucket_bounds_and_counts(self):
        f = self.fams
        task = buckets(f["nusk_meta_shard_task_duration"], type="append_delta")
        self.assertEqual(sorted(task), [0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, INF])
        # 0.004 ms, 0.5 ms, and 20 ms above the highest bound.
        self.assertEqual((task[0.005], task[0.25], task[0.5], task[10], task[INF]), (1, 1, 2, 2, 3))
        self.assertEqual(sample(f["nusk_meta_shard_task_duration"], "_count", type="append_delta"), 3)
        self.assertAlmostEqual(sample(f["nusk_meta_shard_task_duration"], "_sum", type="append_delta"), 20.504)

        size = buckets(f["nusk_meta_shard_size"])
        self.assertEqual(sorted(size), [1048576 * 2**i for i in range(20)] + [INF])
        self.assertEqual(max(b for b in size if b != INF), 549755813888)
        self.assertEqual((size[1048576], size[2097152], size[4194304], size[INF]), (1, 1, 2, 2))

        backend = buckets(f["nusk_backend_delay_duration"], type="shard_update")
        self.assertEqual(sorted(backend), [float(2**i) for i in range(16)] + [INF])
        self.assertEqual((backend[1], backend[32768], backend[INF]), (1, 1, 2))

        warm = buckets(f["nusk_meta_shard_cache_warm_up_latency"])
        self.assertEqual(len(warm), 13)
        self.assertAlmostEqual(max(b for b in warm if b != INF), 2.048)
        self.assertEqual((warm[0.001], warm[0.002], warm[INF]), (0, 1, 1))
        # le is written in its shortest round-trip form.
        self.assertIn('nusk_meta_shard_cache_warm_up_latency_bucket{le="0.004"} 1', self.text)
        self.assertIn('nusk_meta_shard_size_bucket{le="549755813888"} 2', self.text)

    def test_allocator_families(self):
        f = self.fams
        self.assertEqual(f["nusk_allocator_arena_count"].documentation, "The count of arenas in the allocator.")
        alloc = f["nusk_allocator_thread_allocation"]
        self.assertEqual(alloc.documentation, "The allocation statistic for threads.")
        by_type = {s.labels["type"]: s.value for s in alloc.samples if s.labels["thread_name"] == "timer"}
        self.assertEqual(set(by_type), {"alloc", "dealloc"})
        self.assertNotIn("nusk_allocator_thread_stats", f)  # no thread has an arena of its own
        if not self.jemalloc:
            self.assertNotIn("nusk_allocator_stats", f)
            return
        stats = {s.labels["type"]: s.value for s in f["nusk_allocator_stats"].samples}
        self.assertEqual(set(stats), {"allocated", "active", "metadata", "resident", "mapped", "retained", "dirty",
                                      "fragmentation"})
        self.assertGreater(stats["allocated"], 0)
        self.assertEqual(stats["fragmentation"], max(0, stats["active"] - stats["allocated"]))
        self.assertGreaterEqual(stats["dirty"], 0)
        self.assertGreater(sample(f["nusk_allocator_arena_count"]), 0)
        self.assertGreater(by_type["alloc"], 0)

    def test_simplified_dump_leaves_out_zero_counters_and_empty_histograms(self):
        full = self.fams
        self.assertIn("nusk_demo_zero", full)
        self.assertIn("nusk_demo_unobserved", full)
        simple = families(run("--simplify"))
        self.assertNotIn("nusk_demo_zero", simple)
        self.assertNotIn("nusk_demo_unobserved", simple)
        for name in ("nusk_meta_shard_event_count", "nusk_meta_shard_size", "nusk_meta_shard_count"):
            self.assertIn(name, simple)

    def test_gzip_body(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.gz")
            run("--gzip", path)
            with open(path, "rb") as fh:
                raw = fh.read()
        self.assertEqual(raw[:3], b"\x1f\x8b\x08")
        self.assertEqual(raw[3], 0)  # no name, comment or extra field
        self.assertEqual(raw[4:8], b"\0\0\0\0")  # mtime 0
        text = gzip.decompress(raw).decode()
        self.assertIn("nusk_meta_shard_event_count", families(text))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
