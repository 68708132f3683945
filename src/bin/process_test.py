"""Process tests of meta_service_server: the real binary, spawned."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import unittest

BUILD = os.environ.get("NUSK_BUILD_DIR", "build")
SOURCE = os.environ.get("NUSK_SOURCE_DIR", ".")
BIN = os.path.join(BUILD, "bin", "meta_service_server")
SAMPLE = os.path.join(SOURCE, "qk", "test-meta.toml")

LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


MYSQL_URL = os.environ.get("NUSK_TEST_MYSQL_URL")
ETCD_ENDPOINT = os.environ.get("NUSK_TEST_ETCD_ENDPOINT")


def needs_services(cls_or_fn):
    """A started server needs the database and etcd that scripts/test runs."""
    if MYSQL_URL and ETCD_ENDPOINT:
        return cls_or_fn
    if os.environ.get("NUSK_TEST_REQUIRE_SERVICES") == "1":
        raise RuntimeError("NUSK_TEST_MYSQL_URL and NUSK_TEST_ETCD_ENDPOINT are required")
    return unittest.skip("no database and etcd (NUSK_TEST_MYSQL_URL, NUSK_TEST_ETCD_ENDPOINT)")(cls_or_fn)


def config_text(addr=None):
    with open(SAMPLE) as f:
        text = f.read()
    addr = addr or "http://127.0.0.1:%d" % free_port()
    text = re.sub(r'(?m)^addr = ".*"$', 'addr = "%s"' % addr, text)
    text = re.sub(r'(?m)^advertise_addr = ".*"$', 'advertise_addr = "%s"' % addr, text)
    if MYSQL_URL:
        text = re.sub(r'(?m)^zemra_servers = .*$', 'zemra_servers = ["%s"]' % MYSQL_URL, text)
    if ETCD_ENDPOINT:
        text = re.sub(r'(?m)^kx_addr = ".*"$', 'kx_addr = "%s"' % ETCD_ENDPOINT, text)
    # No status server: this test is about the process entry.
    return re.sub(r'(?m)^status_addr = ".*"$', 'status_addr = ""', text)


def catches_sigint(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)) != 0
    except OSError:
        pass
    return False


def registry_has(addr):
    """Whether etcd holds the registry key of `addr`."""
    out = subprocess.run(["etcdctl", "--endpoints=" + ETCD_ENDPOINT, "get", "--keys-only",
                          "/nusk/metaservice/registry/" + addr], capture_output=True, text=True, timeout=30,
                         env=dict(os.environ, ETCDCTL_API="3"), check=True).stdout
    return out.strip() != ""


def env_with(**kw):
    env = dict(os.environ)
    for k in ("NUSK_LOG", "NUSK_LOG_STYLE"):
        env.pop(k, None)
    env.update(kw)
    return env


def run(args, env=None, cwd=None):
    p = subprocess.run([os.path.abspath(BIN)] + args, capture_output=True, text=True, timeout=60,
                       env=env or env_with(), cwd=cwd)
    return p.returncode, p.stdout, p.stderr


def entry_lines(stderr):
    return [l for l in stderr.splitlines() if " meta_service_server] " in l]


def read_until(p, suffix, lines):
    """Reads stderr lines of p into lines until one ends with suffix."""
    while True:
        line = p.stderr.readline()
        if not line:
            return False
        lines.append(line)
        if line.rstrip().endswith(suffix):
            return True


class HoldingRelay:
    """A TCP relay to host:port that holds back every byte while `open` is
    clear: put between the server and etcd, it makes the stop sequence wait."""

    def __init__(self, endpoint):
        host, port = endpoint.split("://")[-1].rsplit(":", 1)
        self.target = (host, int(port))
        self.open = threading.Event()
        self.open.set()
        self.socks = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
                upstream = socket.create_connection(self.target)
            except OSError:
                return
            self.socks += [client, upstream]
            for src, dst in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()

    def _pump(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                self.open.wait()
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.open.set()
        for s in [self.listener] + self.socks:
            s.close()


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_until_sigint(self, config, env=None, while_running=None):
        """Starts the server, waits for "Running...", calls while_running, sends SIGINT."""
        p = subprocess.Popen([os.path.abspath(BIN), "--config", config], stderr=subprocess.PIPE, text=True,
                             env=env or env_with(), stdout=subprocess.DEVNULL)
        lines = []
        if env is not None and env.get("NUSK_LOG") == "warn":
            # Nothing is logged: wait until the process catches SIGINT.
            deadline = time.time() + 30
            while time.time() < deadline and not catches_sigint(p.pid):
                time.sleep(0.01)
        else:
            self.assertTrue(read_until(p, "] Running...", lines), "".join(lines))
        if while_running:
            while_running()
        p.send_signal(signal.SIGINT)
        rest = p.communicate(timeout=30)[1]
        return p.returncode, "".join(lines) + rest


class CommandLine(Fixture):
    def test_help_and_version_print_on_stdout_and_exit_0(self):
        for args, want in ((["--help"], "Sets a custom config file"), (["-h"], "--config FILE"),
                           (["--version"], "Meta Service 1.0"), (["-V"], "Meta Service 1.0")):
            code, out, err = run(args, cwd=self.dir.name)
            self.assertEqual(code, 0, args)
            self.assertIn(want, out)
            lines = entry_lines(err)
            self.assertEqual(len(lines), 1, err)
            self.assertIn("] Build info=build_time=", lines[0])
        code, out, _ = run(["--help"])
        self.assertIn("Nusk meta service server", out)
        self.assertIn("qk/test-meta.toml", out)

    def test_rejected_command_lines_exit_2_after_build_info_only(self):
        for args in (["--bogus"], ["--config"], ["-c", "x"], ["extra"]):
            code, out, err = run(args)
            self.assertEqual(code, 2, args)
            self.assertEqual(out, "")
            self.assertIn("Usage:", err)
            self.assertEqual([l for l in entry_lines(err) if "Build info=" not in l], [], err)


class Configuration(Fixture):
    def test_missing_and_invalid_files_exit_1_with_error(self):
        bad = self.write("bad.toml", "addr = [\n")
        missing = os.path.join(self.dir.name, "missing.toml")
        for path in (missing, bad):
            code, _, err = run(["--config", path])
            self.assertEqual(code, 1)
            self.assertIn("Config path=" + path + "\n", err)
            if path == missing:
                self.assertIn("Error: cannot read the configuration file %s\n\nCaused by:\n"
                              "    No such file or directory (os error 2)\n" % path, err)
            self.assertRegex(err, r"(?m)^Error: \S")
            self.assertNotIn("Meta service is starting", err)

    def test_default_path_is_relative_to_the_working_directory(self):
        code, _, err = run([], cwd=self.dir.name)
        self.assertEqual(code, 1)
        self.assertIn("] Config path=qk/test-meta.toml\n", err)

    @needs_services
    def test_unparsable_listen_address(self):
        path = self.write("m.toml", config_text(addr="http://localhost:8500"))
        # The advertise address must stay valid for the server to be built.
        with open(path) as f:
            text = f.read()
        port = free_port()
        path = self.write("m.toml", re.sub(r'(?m)^advertise_addr = ".*"$',
                                           'advertise_addr = "http://127.0.0.1:%d"\nstatus_adr = "x"' % port,
                                           text))
        code, _, err = run(["--config", path])
        self.assertEqual(code, 1)
        self.assertRegex(err, r"(?m)^\S+ WARN  meta_service_server\] Unknown configuration key `status_adr` ignored$")
        # Background tasks of the built server may still log while it ends.
        # The text names the key and the value that it refuses.
        self.assertRegex(err, r'(?m)^Error: invalid socket address syntax \(addr = "http://localhost:8500"\)$')
        self.assertNotIn("Running...", err)


class RunScriptConfig(Fixture):
    """scripts/run points the configuration at the services it started,
    whatever form the file gives the two keys."""

    def local(self, text):
        src = self.write("in.toml", text)
        out = os.path.join(self.dir.name, "out.toml")
        p = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "scripts", "local_config.py"), src, out,
                            "mysql://root@127.0.0.1:1", "http://127.0.0.1:2"], capture_output=True, text=True,
                           timeout=60)
        return p.returncode, p.stderr, (open(out).read() if os.path.exists(out) else None)

    def test_every_form_of_the_two_keys_is_replaced(self):
        import tomllib
        with open(SAMPLE) as f:
            sample = f.read()
        forms = {
            "sample": sample,
            "no spaces": 'zemra_servers=["mysql://u:pw@prod/x"]\nkx_addr="http://prod:2379"\n[s3]\nbucket = "b"\n',
            "over lines": 'zemra_servers = [\n  "mysql://u:pw@prod/x",  # first\n  "mysql://b@c",\n]\n'
                          "'kx_addr' = \"http://prod:2379\"\n[s3]\nkx_addr = \"inner\"\n",
            "absent": 'addr = "http://127.0.0.1:8500"\n[shard]\n',
        }
        for name, text in forms.items():
            code, err, out = self.local(text)
            self.assertEqual(code, 0, name + ": " + err)
            got, want = tomllib.loads(out), tomllib.loads(text)
            self.assertEqual(got.pop("zemra_servers"), ["mysql://root@127.0.0.1:1"], name)
            self.assertEqual(got.pop("kx_addr"), "http://127.0.0.1:2", name)
            want.pop("zemra_servers", None)
            want.pop("kx_addr", None)
            self.assertEqual(got, want, name)

    def test_a_file_it_cannot_rewrite_stops_the_run(self):
        # A top-level key after a table is no top-level key: written so, the
        # form is refused rather than guessed.
        code, err, out = self.local('[s3]\nbucket = "b"\n[shard]\n"zemra_servers" = ["mysql://u:pw@prod/x"]\n')
        self.assertEqual(code, 0, err)  # inside [shard]: not the service's key, kept
        self.assertIn('"zemra_servers" = ["mysql://u:pw@prod/x"]', out)
        # A text over several lines that holds a line of the key's form.
        code, err, out = self.local('note = """\nkx_addr = "x"\n"""\nkx_addr = "http://prod:2379"\n')
        self.assertNotEqual(code, 0)
        self.assertIn("cannot point zemra_servers and kx_addr", err)


@needs_services
class Creation(Fixture):
    def test_unreachable_database_or_etcd_ends_the_process(self):
        closed = "127.0.0.1:%d" % free_port()
        text = config_text()
        for key, value, context in (
                ("zemra_servers", '["mysql://root@%s"]' % closed, "Failed to bootstrap"),
                ("kx_addr", '"http://%s"' % closed, "Failed to build service discovery and leadership")):
            path = self.write("m.toml", re.sub(r"(?m)^%s = .*$" % key, "%s = %s" % (key, value), text))
            code, _, err = run(["--config", path])
            self.assertEqual(code, 1, err)
            self.assertRegex(err, r"(?m)^Error: %s$" % context)
            self.assertIn("Caused by:", err)
            self.assertNotIn("Meta service is starting", err)


@needs_services
class Lifecycle(Fixture):
    def test_sigint_stops_cleanly_with_the_line_layout(self):
        path = self.write("m.toml", config_text())
        code, err = self.run_until_sigint(path)
        self.assertEqual(code, 0, err)
        lines = err.splitlines()
        for l in lines:
            if l.startswith("    "):
                continue  # continuation of a multi-line message
            self.assertRegex(l, LINE)
        texts = [l.split("] ", 1)[1] for l in entry_lines(err)]
        self.assertEqual(texts[1:], ["Config path=" + path, "Running...", "Stopping..."])
        self.assertTrue(texts[0].startswith("Build info=build_time="))
        self.assertRegex(texts[0], r" commit=[0-9a-f]{40} build=\w+\(opt=3\) \S+=\S+$")
        self.assertIn("Meta service is starting...", err)

    def test_status_port_serves_while_running(self):
        port = free_port()
        text = re.sub(r'(?m)^status_addr = ".*"$', 'status_addr = "http://127.0.0.1:%d"' % port, config_text())
        path = self.write("m.toml", text)
        got = {}

        def probe():
            with urllib.request.urlopen("http://127.0.0.1:%d/status" % port, timeout=10) as r:
                got["status"] = (r.status, r.read())

        code, err = self.run_until_sigint(path, while_running=probe)
        self.assertEqual(code, 0, err)
        self.assertEqual(got["status"], (200, b""))
        self.assertIn("StatusServer: start_serve", err)
        self.assertIn("] build_status_server: status server listens on 127.0.0.1:%d\n" % port, err)

    def test_further_interrupts_while_stopping_let_the_stop_finish(self):
        relay = HoldingRelay(ETCD_ENDPOINT)
        self.addCleanup(relay.close)
        text = re.sub(r'(?m)^kx_addr = ".*"$', 'kx_addr = "http://127.0.0.1:%d"' % relay.port, config_text())
        path = self.write("m.toml", text)
        p = subprocess.Popen([os.path.abspath(BIN), "--config", path], stderr=subprocess.PIPE, text=True,
                             env=env_with(), stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        lines = []
        self.assertTrue(read_until(p, "] Running...", lines), "".join(lines))
        # From here the stop waits at its first etcd call: resigning.
        relay.open.clear()
        p.send_signal(signal.SIGINT)
        self.assertTrue(read_until(p, "] MetaService stopped successfully", lines), "".join(lines))
        for _ in range(2):
            p.send_signal(signal.SIGINT)
            time.sleep(0.2)
        self.assertIsNone(p.poll(), "".join(lines))
        relay.open.set()
        err = "".join(lines) + p.communicate(timeout=30)[1]
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("] Interrupted again while stopping; the stop goes on\n", err)
        self.assertIn("] Service discovery deregistered successfully\n", err)
        self.assertIn("] MetaServiceServer stopped successfully...\n", err)

    def test_sigterm_runs_the_stop_sequence_and_deregisters(self):
        relay = HoldingRelay(ETCD_ENDPOINT)
        self.addCleanup(relay.close)
        addr = "http://127.0.0.1:%d" % free_port()
        text = re.sub(r'(?m)^kx_addr = ".*"$', 'kx_addr = "http://127.0.0.1:%d"' % relay.port, config_text(addr))
        path = self.write("m.toml", text)
        p = subprocess.Popen([os.path.abspath(BIN), "--config", path], stderr=subprocess.PIPE, text=True,
                             env=env_with(), stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        lines = []
        self.assertTrue(read_until(p, "] Running...", lines), "".join(lines))
        self.assertTrue(registry_has(addr))
        # A second SIGTERM while the stop waits at etcd does not cut it short.
        relay.open.clear()
        p.send_signal(signal.SIGTERM)
        self.assertTrue(read_until(p, "] MetaService stopped successfully", lines), "".join(lines))
        p.send_signal(signal.SIGTERM)
        time.sleep(0.2)
        self.assertIsNone(p.poll(), "".join(lines))
        relay.open.set()
        err = "".join(lines) + p.communicate(timeout=30)[1]
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("] Stopping...\n", err)
        self.assertIn("] Service discovery deregistered successfully\n", err)
        self.assertFalse(registry_has(addr), err)

    def test_warn_filter_hides_the_entry(self):
        path = self.write("m.toml", config_text())
        code, err = self.run_until_sigint(path, env=env_with(NUSK_LOG="warn"))
        self.assertEqual(code, 0, err)
        self.assertEqual(entry_lines(err), [])
        self.assertNotIn("Build info", err)

    def test_debug_filter_keeps_http2_and_grpc_at_warning(self):
        path = self.write("m.toml", config_text())
        env = env_with(NUSK_LOG="debug,nusk::platform::http2=trace,nusk::platform::grpc::server=debug")
        code, err = self.run_until_sigint(path, env=env)
        self.assertEqual(code, 0, err)
        self.assertIn("Stopping...", err)
        for l in err.splitlines():
            m = LINE.match(l)
            if m and m.group(2).startswith(("nusk::platform::http2", "nusk::platform::grpc")):
                self.assertIn(m.group(1).strip(), ("WARN", "ERROR"), l)

    def test_style(self):
        path = self.write("bad.toml", "x = [\n")
        for style, coloured in (("always", True), ("never", False), ("Always", False)):
            _, _, err = run(["--config", path], env=env_with(NUSK_LOG_STYLE=style))
            self.assertEqual("\x1b[" in err, coloured, style)


if __name__ == "__main__":
    unittest.main(verbosity=2)
