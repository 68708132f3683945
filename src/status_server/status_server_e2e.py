"""The status port end to end, through independent clients: curl for
HTTP/1.1, nghttp for cleartext HTTP/2, prometheus_client for the metrics text,
go tool pprof and protobuf over profile.proto for the CPU profile."""

import gzip
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

BUILD = os.environ.get("NUSK_BUILD_DIR", "build")
DEMO = os.path.join(BUILD, "bin", "nusk_status_demo")
PROFILE_PROTO = "/usr/share/gocode/src/github.com/google/pprof/proto/profile.proto"
TOOLS = {"curl": "/usr/bin/curl", "nghttp": "/usr/bin/nghttp", "go": "/usr/bin/go", "protoc": "/usr/bin/protoc",
         "dot": "/usr/bin/dot", "profile.proto": PROFILE_PROTO}


# The exit code of a run that could not test (CTest's SKIP_RETURN_CODE).
SKIP_CODE = 77


def missing_tools():
    return [n for n, p in TOOLS.items() if not os.path.exists(p)]


def start_demo(*args):
    log = tempfile.TemporaryFile()
    p = subprocess.Popen([DEMO, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
    p.log = log
    line = p.stdout.readline().decode()
    assert line.startswith("PORT "), line
    return p, int(line.split()[1])


def curl(port, path, *extra, method=None, data=None):
    """(status, headers dict lower-cased, body bytes)."""
    with tempfile.NamedTemporaryFile() as hdr, tempfile.NamedTemporaryFile() as body:
        cmd = [TOOLS["curl"], "-s", "-o", body.name, "-D", hdr.name, "--max-time", "120"]
        if method == "HEAD":
            cmd += ["-I"]
        elif method:
            cmd += ["-X", method]
        if data is not None:
            cmd += ["--data-binary", data]
        cmd += list(extra) + [f"http://127.0.0.1:{port}{path}"]
        subprocess.run(cmd, check=True)
        with open(hdr.name, "rb") as f:
            lines = f.read().decode().split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for l in lines[1:]:
            if ":" in l:
                k, v = l.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        with open(body.name, "rb") as f:
            return status, headers, f.read()


class StatusPort(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = start_demo()

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(timeout=60)
        cls.proc.stdout.close()

    def test_route_table(self):
        cases = [
            ("GET", "/status", 200),
            ("GET", "/status/", 404),
            ("GET", "/Status", 404),
            ("POST", "/status", 404),
            ("GET", "/status?anything=1", 200),
            ("HEAD", "/metrics", 404),
            ("GET", "/metrics", 200),
            ("POST", "/op/meta/compact_range", 404),
            ("PUT", "/debug/pprof/symbol", 404),
            ("GET", "/debug/pprof/symbol", 200),
            ("GET", "/nope", 404),
        ]
        for method, path, want in cases:
            status, _, body = curl(self.port, path, method=method)
            self.assertEqual(status, want, (method, path))
            if want == 404 and method != "HEAD":
                self.assertTrue(body.startswith(b"path not found, "), body)
        status, headers, body = curl(self.port, "/status")
        self.assertEqual(body, b"")

    def test_not_found_body_hides_credentials(self):
        _, _, body = curl(self.port, "/x", "-H", "Authorization: Bearer topsecret", "-H", "Cookie: sid=9")
        self.assertIn(b"/x", body)
        self.assertNotIn(b"topsecret", body)
        self.assertNotIn(b"sid=9", body)

    def test_metrics_plain_and_gzip(self):
        from prometheus_client.parser import text_string_to_metric_families
        status, headers, plain = curl(self.port, "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4")
        self.assertNotIn("content-encoding", headers)
        names = {f.name for f in text_string_to_metric_families(plain.decode())}
        self.assertTrue(names)
        _, headers, packed = curl(self.port, "/metrics", "-H", "Accept-Encoding: deflate, gzip;q=0")
        self.assertEqual(headers.get("content-encoding"), "gzip")
        text = gzip.decompress(packed).decode()
        self.assertEqual({f.name for f in text_string_to_metric_families(text)}, names)
        # Only the first Accept-Encoding line counts.
        _, headers, _ = curl(self.port, "/metrics", "-H", "Accept-Encoding: identity", "-H", "Accept-Encoding: gzip")
        self.assertNotIn("content-encoding", headers)

    def test_h2c_prior_knowledge_on_the_same_port(self):
        out = subprocess.run([TOOLS["nghttp"], "-v", f"http://127.0.0.1:{self.port}/status"], capture_output=True,
                             timeout=30).stdout.decode()
        self.assertIn(":status: 200", out)
        out = subprocess.run([TOOLS["nghttp"], "-v",
                              f"http://127.0.0.1:{self.port}/op/meta/compact_range?start_key=&end_key=&level=1&table_id=1&index_id=2"],
                             capture_output=True, timeout=30).stdout.decode()
        self.assertIn("error_code: Success, error_msg: ", out)
        out = subprocess.run([TOOLS["nghttp"], f"http://127.0.0.1:{self.port}/metrics"], capture_output=True,
                             timeout=30).stdout.decode()
        self.assertIn("# TYPE", out)
        # Request bodies are read up to a bound, on both protocols.
        with tempfile.NamedTemporaryFile() as big:
            big.write(b"0x1+" * 20000)
            big.flush()
            out = subprocess.run([TOOLS["nghttp"], "-v", "-d", big.name, f"http://127.0.0.1:{self.port}/debug/pprof/symbol"],
                                 capture_output=True, timeout=30).stdout.decode()
            self.assertIn(":status: 413", out)
            self.assertEqual(curl(self.port, "/debug/pprof/symbol", method="POST", data="@" + big.name)[0], 413)

    def test_operator_command(self):
        q = "/op/meta/compact_range?start_key=00&end_key=ff&level=0&index_id=2&table_id="
        self.assertEqual(curl(self.port, q + "1")[2], b"error_code: Success, error_msg: ")
        status, _, body = curl(self.port, q + "7")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"error_code: TryAgain, error_msg: table_id="), body)
        status, _, body = curl(self.port, q + "404")
        self.assertEqual(status, 500)
        self.assertTrue(body.startswith(b"The index is not bootstrapped table_id="), body)
        self.assertEqual(curl(self.port, q.replace("start_key=00&", ""))[2], b"Key range not provided")

    def test_cpu_profile_bounds(self):
        cases = [("seconds=abc", "invalid digit found in string"), ("seconds=301", None), ("frequency=-5", None),
                 ("frequency=0", None), ("frequency=1001", None), ("seconds=", "cannot parse integer from empty string")]
        for q, text in cases:
            status, _, body = curl(self.port, "/debug/pprof/profile?" + q)
            self.assertEqual(status, 400, q)
            if text:
                self.assertEqual(body.decode(), text)

    def test_cpu_profile_protobuf_read_by_pprof_and_protobuf(self):
        status, headers, data = curl(self.port, "/debug/pprof/profile?seconds=2", "-H",
                                     "Content-Type: application/protobuf")
        self.assertEqual(status, 200, data)
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(headers["content-disposition"], 'attachment; filename="cpu_profile"')
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "cpu.pb")
            open(path, "wb").write(data)
            env = dict(os.environ, HOME=d, GOPATH=d, GOCACHE=d, PPROF_TMPDIR=d)
            top = subprocess.run([TOOLS["go"], "tool", "pprof", "-top", "-symbolize=none", path], capture_output=True,
                                 timeout=120, env=env)
            self.assertEqual(top.returncode, 0, top.stderr)
            self.assertIn("nusk_system::system_mod::metrics::dump", top.stdout.decode())
            subprocess.run([TOOLS["protoc"], f"--python_out={d}", "-I", os.path.dirname(PROFILE_PROTO),
                            PROFILE_PROTO], check=True)
            sys.path.insert(0, d)
            import profile_pb2
            p = profile_pb2.Profile()
            p.ParseFromString(data)
            strings = list(p.string_table)
            self.assertEqual(strings[0], "")
            self.assertEqual([(strings[t.type], strings[t.unit]) for t in p.sample_type],
                             [("samples", "count"), ("cpu", "nanoseconds")])
            threads = {strings[l.str] for s in p.sample for l in s.label if strings[l.key] == "thread"}
            self.assertIn("worker", threads)  # worker-1 and worker-2 merged
            self.assertNotIn("worker-1", threads)
            # An address of the profile resolves through the symbol route.
            fn_names = {f.id: strings[f.name] for f in p.function}
            loc = next(l for l in p.location
                       if l.line and "metrics::dump" in fn_names[l.line[-1].function_id] and l.address)
            status, _, body = curl(self.port, "/debug/pprof/symbol", method="POST", data=f"0x0+{loc.address:#x}+zz")
            self.assertEqual(status, 200)
            self.assertTrue(body.decode().startswith(f"{loc.address:#x} "), body)
            self.assertIn("dump", body.decode())

    def test_flame_graph_and_one_profile_at_a_time(self):
        result = {}

        def profile():
            result["resp"] = curl(self.port, "/debug/pprof/profile?seconds=2", "-H", "Content-Type: application/json")

        t = threading.Thread(target=profile)
        t.start()
        time.sleep(0.5)
        status, _, body = curl(self.port, "/debug/pprof/heap_activate?interval=5")
        self.assertEqual((status, body), (500, b'Ok(Err("Already in Profiling"))'))
        status, _, body = curl(self.port, "/debug/pprof/profile?seconds=1")
        self.assertEqual((status, body), (500, b"Already in Profiling"))
        t.join()
        status, headers, svg = result["resp"]
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "image/svg+xml")
        root = ET.fromstring(svg)
        titles = [e.text for e in root.iter("{http://www.w3.org/2000/svg}title")]
        self.assertTrue(any(t.startswith("worker ") for t in titles), titles[:10])
        self.assertTrue(any("metrics::dump" in t for t in titles))

    def test_symbol_count(self):
        status, headers, body = curl(self.port, "/debug/pprof/symbol")
        self.assertEqual((status, body, headers["content-length"]), (200, b"num_symbols: 1\n", "15"))

    def test_introspection(self):
        status, headers, body = curl(self.port, "/debug/pprof/cmdline")
        self.assertEqual(status, 200)
        self.assertTrue(body.endswith(b"\0"))
        self.assertEqual(body.count(b"\0"), 1)  # the demo runs without arguments
        self.assertTrue(body.rstrip(b"\0").endswith(b"nusk_status_demo"))
        status, headers, body = curl(self.port, "/debug/pprof/memory_status")
        self.assertEqual(status, 200)
        self.assertNotIn("content-type", headers)
        self.assertIn("jemalloc", json.loads(body))
        self.assertEqual(curl(self.port, "/debug/pprof/arena_purge")[2], b"purge OK")

    def test_heap_dumps(self):
        status, headers, body = curl(self.port, "/debug/pprof/heap")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertTrue(body.startswith(b"heap_v2/"), body[:40])
        _, headers, body = curl(self.port, "/debug/pprof/heap?jeprof=TRUE&text=svg")
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertTrue(body.startswith(b"heap_v2/"))
        # With sampling on, the busy threads' allocations give jeprof something to draw.
        self.assertEqual(curl(self.port, "/debug/pprof/set_prof_active")[2], b"set prof.active succeed")
        time.sleep(1)
        status, headers, body = curl(self.port, "/debug/pprof/heap?jeprof=true&text=svg")
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(headers["content-type"], "image/svg+xml")
        ET.fromstring(body)
        self.assertEqual(curl(self.port, "/debug/pprof/set_prof_inactive")[2], b"set prof.active succeed")
        self.assertEqual(curl(self.port, "/debug/pprof/heap_list")[1]["content-length"], "0")


class Drain(unittest.TestCase):
    def test_stop_answers_the_request_in_progress_and_refuses_new_connections(self):
        proc, port = start_demo("--no-core")
        status, _, body = curl(port, "/op/meta/compact_range?start_key=&end_key=&level=0&table_id=1&index_id=1")
        self.assertEqual((status, body), (404, b"This operative command only applies for meta service node"))
        result = {}

        def long_request():
            result["resp"] = curl(port, "/debug/pprof/profile?seconds=2")

        t = threading.Thread(target=long_request)
        t.start()
        time.sleep(0.5)
        proc.stdin.close()  # the demo stops its status server
        time.sleep(0.3)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        t.join()
        # The stop ends a CPU profile in progress, which is still answered.
        self.assertEqual((result["resp"][0], result["resp"][2]), (500, b"timer canceled"))
        self.assertEqual(proc.wait(timeout=30), 0)
        proc.stdout.close()
        proc.log.seek(0)
        self.assertIn(b"status server shutdown", proc.log.read())


if __name__ == "__main__":
    gone = missing_tools()
    if gone:
        # CI and scripts/test (which sets NUSK_TEST_REQUIRE_SERVICES) install
        # the tools first: a missing one there is a failure. Elsewhere the run
        # ends with the code CTest counts as skipped, never as passed.
        if os.environ.get("CI") or os.environ.get("NUSK_TEST_REQUIRE_SERVICES") == "1":
            print("status server e2e: missing tools " + ", ".join(gone) + " (scripts/deps installs them)")
            sys.exit(1)
        print("SKIPPED: status server e2e needs " + ", ".join(gone) + "; run scripts/deps")
        sys.exit(SKIP_CODE)
    unittest.main(verbosity=2)
