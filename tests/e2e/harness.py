"""Pieces of the end-to-end suite: the protos compiled for Python, the real
meta_service_server spawned with a configuration of the test's own, fake
worker and reader nodes served with grpcio that record what they receive,
and a client of nusk.MetaService in the role of the database side.

Every process and server started here is registered with a Cleanup and torn
down by it, also when a test fails or runs into its deadline."""

import atexit
import ctypes
import glob
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent import futures

# The suite forks (the service, the database, etcd) while its gRPC channels
# have threads at work. With fork support on, grpcio's handler before a fork
# waits for its thread pool to go idle, without a bound: a channel still
# reconnecting to a killed service keeps it busy, and the fork, the test and
# its SIGALRM deadline hang until CTest's time-out. Every child execs at once,
# so nothing of grpcio needs to survive the fork. Read when gRPC starts, so
# this must come before the first channel (CTest also sets it for every
# Python test).
os.environ["GRPC_ENABLE_FORK_SUPPORT"] = "false"

import grpc  # noqa: E402

BUILD = os.environ.get("NUSK_BUILD_DIR", "build")
SOURCE = os.environ.get("NUSK_SOURCE_DIR", ".")
BIN = os.path.abspath(os.path.join(BUILD, "bin", "meta_service_server"))
PROTO_DIR = os.path.join(SOURCE, "proto")
MYSQL_URL = os.environ.get("NUSK_TEST_MYSQL_URL")
ELECTION = "/nusk/metaservice/election"
ETCD_ENDPOINT = os.environ.get("NUSK_TEST_ETCD_ENDPOINT")

_gen = tempfile.mkdtemp(prefix="nusk-e2e-proto-")
atexit.register(shutil.rmtree, _gen, True)
subprocess.run(["protoc", "-I", PROTO_DIR, "--python_out", _gen] + sorted(glob.glob(os.path.join(PROTO_DIR, "*.proto"))),
               check=True)
sys.path.insert(0, _gen)
import meta_pb2 as meta  # noqa: E402
import reader_pb2 as reader  # noqa: E402
import schema_pb2 as schema  # noqa: E402
import worker_pb2 as worker  # noqa: E402


def needs_services(cls):
    """The suite needs the database and etcd that scripts/test runs."""
    if MYSQL_URL and ETCD_ENDPOINT:
        return cls
    if os.environ.get("NUSK_TEST_REQUIRE_SERVICES") == "1":
        raise RuntimeError("NUSK_TEST_MYSQL_URL and NUSK_TEST_ETCD_ENDPOINT are required")
    return unittest.skip("no database and etcd (NUSK_TEST_MYSQL_URL, NUSK_TEST_ETCD_ENDPOINT)")(cls)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, fn, timeout, interval=0.1):
    """Polls fn until it returns something true; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Deadline:
    """SIGALRM after `seconds`: the test fails with a clear message and its
    cleanups still run."""

    def __init__(self, seconds, name):
        self.seconds, self.name = seconds, name

    def __enter__(self):
        def fire(signum, frame):
            raise TimeoutError("%s: deadline of %d s passed" % (self.name, self.seconds))
        self.old = signal.signal(signal.SIGALRM, fire)
        signal.alarm(self.seconds)
        return self

    def __exit__(self, *exc):
        signal.alarm(0)
        signal.signal(signal.SIGALRM, self.old)
        return False


# ---------------------------------------------------------------- private services

class Calls:
    """Calls `fn` again and again on a thread of its own, `period` seconds
    apart, and records each call: when it started, how long it took, and its
    outcome (the reply's status, or the gRPC code of a call that failed)."""

    def __init__(self, fn, period):
        self.fn, self.period = fn, period
        self.records = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        n = 0
        while not self.stopping.is_set():
            start = time.monotonic()
            try:
                outcome = self.fn(n).status
            except grpc.RpcError as e:
                outcome = e.code()
            self.records.append((start, time.monotonic() - start, outcome))
            n += 1
            self.stopping.wait(self.period)

    def stop(self):
        self.stopping.set()
        self.thread.join()

    def since(self, t):
        return [r for r in self.records if r[0] >= t]


class PrivateService:
    """A MariaDB or etcd of one test's own, started by scripts/services.sh on a
    port that stays the same across stop and start, so that a test may stop
    it without disturbing the shared ones."""

    START = {"mariadb": ("start_mariadb", "NUSK_MYSQL_PORT", "NUSK_TEST_MYSQL_PORT"),
             "etcd": ("start_etcd", "NUSK_ETCD_PORT", "NUSK_TEST_ETCD_ENDPOINT")}

    def __init__(self, kind, workdir):
        self.kind, self.workdir = kind, workdir
        self.port = free_port()
        self.pid = None
        atexit.register(self.stop)
        self.start()
        if kind == "mariadb":
            self.url = "mysql://root@127.0.0.1:%d" % self.port
            _bash('source scripts/mariadb-schema.sh; apply_mariadb_schema "$1" nusk', str(self.port))
        else:
            self.url = "http://127.0.0.1:%d" % self.port

    def start(self):
        fn, port_var, _ = self.START[self.kind]
        out = _bash('source scripts/services.sh; %s "$1" >&2 && echo "${NUSK_SERVICE_PIDS[0]}"' % fn, self.workdir,
                    env={port_var: str(self.port)})
        self.pid = int(out.split()[-1])

    def freeze(self):
        """SIGSTOP: connections stay open and nothing answers on them."""
        os.kill(self.pid, signal.SIGSTOP)

    def thaw(self):
        os.kill(self.pid, signal.SIGCONT)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Stops the process (SIGKILL when it outlives `timeout`)."""
        pid, self.pid = self.pid, None
        if pid is None:
            return
        try:
            os.kill(pid, signal.SIGCONT)
            os.kill(pid, sig)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                os.kill(pid, 0)
                time.sleep(0.05)
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _bash(script, *args, env=None):
    return subprocess.run(["bash", "-c", script, "bash"] + list(args), cwd=SOURCE, check=True, stdout=subprocess.PIPE,
                          text=True, env=dict(os.environ, **(env or {})), timeout=90).stdout


# ---------------------------------------------------------------- configuration

# Settings every test starts from; a test overrides single keys by section.
BASE_SHARD = {
    "max_size": '"1MiB"',
    "auto_compaction": "true",
    "compaction_concurrency_shard": "2",
    "split_threshold": "0.75",
    "split_by_append_factor": "0.5",
    "enable_split": "true",
    "enable_merge": "true",
    "patrol_interval": '"1s"',
    # The fake worker heartbeats every half second; a few missed beats on a
    # busy machine must not move shards to another worker.
    "shard_no_heartbeat_tick": "60",
    "shard_scheduler_runner_cnt": "2",
}
BASE_COMPACTION = {"l0_compaction_fragments": "3", "l0_compaction_segs": "0",
                   "l1_compaction_fragments": "10", "l1_compaction_segs": "0"}
BASE_MERGE = {"merge_check_tick": "1", "merge_threshold": "0.2", "write_qps": "1000.0"}

S3 = {"endpoint": "http://127.0.0.1:9000", "region": "us-east-1", "access_key": "e2e-access",
      "secret_key": "e2e-secret", "bucket": "nusk-e2e", "prefix": "meta-e2e"}


def config_text(addr, shard=None, compaction=None, merge=None, mysql_url=None, etcd=None, cache=None):
    """The service's configuration; `mysql_url` and `etcd` point it at
    services other than the suite's shared ones."""
    def section(name, values):
        return "[%s]\n" % name + "".join("%s = %s\n" % kv for kv in values.items())

    s3 = dict(S3)
    lines = [
        'zemra_servers = ["%s"]' % (mysql_url or MYSQL_URL),
        'cert_path = ""',
        'addr = "%s"' % addr,
        'advertise_addr = "%s"' % addr,
        'status_addr = ""',
        'kx_addr = "%s"' % (etcd or ETCD_ENDPOINT),
        "",
        "[s3]",
    ] + ['%s = "%s"' % kv for kv in s3.items()] + ["use_path_style = true", ""]
    text = "\n".join(lines) + "\n"
    text += section("shard", dict(BASE_SHARD, **(shard or {})))
    text += section("shard.leveled_compaction", dict(BASE_COMPACTION, **(compaction or {})))
    text += section("shard.merge_strategy", dict(BASE_MERGE, **(merge or {})))
    # Workers that a restore registers from rows of earlier runs never beat:
    # they are removed (and their shards moved) soon.
    text += section("worker_node", {"health_check_interval": '"1s"', "worker_node_down_timeout": '"5s"'})
    text += section("reader_pool", {"ttl_seconds": "30", "cleanup_interval_seconds": "1",
                                    "scheduling_strategy": '"round_robin"'})
    text += section("cache_scheduling", dict({"strategy": '"round_robin"', "max_retry_attempts": "3",
                                              "warmup_timeout_ms": "5000"}, **(cache or {})))
    return text


# ---------------------------------------------------------------- the service

def election_leader(endpoint):
    """The value of the election's leader key in etcd ("" without a leader or
    with etcd unreachable)."""
    try:
        out = subprocess.run(["etcdctl", "--endpoints", endpoint, "--command-timeout=2s", "get", "--prefix", ELECTION,
                              "--sort-by=CREATE", "--order=ASCEND", "--limit=1", "--print-value-only"],
                             capture_output=True, text=True, env=dict(os.environ, ETCDCTL_API="3"), timeout=10).stdout
    except subprocess.TimeoutExpired:
        return ""
    return out.strip()


def _die_with_parent():
    """In the child before exec: SIGKILL when the test process goes, so that
    even a killed test leaves no service behind."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Service:
    """One run of the real binary. Its standard error is collected in a file
    (printed when a test fails)."""

    def __init__(self, workdir, config, name="service", etcd=None):
        self.etcd = etcd or ETCD_ENDPOINT
        self.port = free_port()
        self.addr = "http://127.0.0.1:%d" % self.port
        self.target = "127.0.0.1:%d" % self.port
        self.config_path = os.path.join(workdir, name + ".toml")
        self.log_path = os.path.join(workdir, name + ".log")
        self.write_config(config)
        self.proc = None

    def write_config(self, config):
        with open(self.config_path, "w") as f:
            f.write(config(self.addr))

    def start(self, timeout=60, lead=True):
        """Waits until the service serves and, with `lead`, until it leads."""
        env = dict(os.environ)
        env.setdefault("NUSK_LOG", "info")
        env["NUSK_LOG_STYLE"] = "never"
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([BIN, "--config", self.config_path], stdout=subprocess.DEVNULL, stderr=self.log,
                                     env=env, preexec_fn=_die_with_parent)
        wait_for("the service to serve gRPC (log %s)" % self.log_path, self._serving, timeout, 0.05)
        # New shard rows carry the leader term: an instance that has not won
        # yet (an earlier one killed without resigning holds the lease for its
        # time-to-live) refuses index creation, splits and merges.
        if lead:
            wait_for("the service to lead the election", self.leading, timeout, 0.2)

    def leading(self):
        """Whether etcd names this instance the leader of the election."""
        return election_leader(self.etcd) == self.target

    def _serving(self):
        if self.proc.poll() is not None:
            raise AssertionError("the service exited with %s:\n%s" % (self.proc.returncode, self.log_tail()))
        with socket.socket() as s:
            s.settimeout(0.2)
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def stop(self, timeout=30):
        """SIGINT and the graceful stop; returns the exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the service did not stop within %d s after SIGINT" % timeout)
        finally:
            self.log.close()

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc is not None:
            self.log.close()

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log_tail(self, n=80):
        return "\n".join(self.log_text().splitlines()[-n:])


class MetaClient:
    """nusk.MetaService as the database side, the worker and the reader call it."""

    # Every method of the service, as the proto declares it.
    METHODS = {m.name: (getattr(meta, m.input_type.name), getattr(meta, m.output_type.name))
               for m in meta.DESCRIPTOR.services_by_name["MetaService"].methods}

    def __init__(self, target, timeout=30):
        self.channel = grpc.insecure_channel(target)
        self.timeout = timeout
        self.calls = {}
        for name, (req, resp) in self.METHODS.items():
            self.calls[name] = self.channel.unary_unary("/nusk.MetaService/" + name,
                                                        request_serializer=req.SerializeToString,
                                                        response_deserializer=resp.FromString)

    def call(self, method, **fields):
        req = self.METHODS[method][0](**fields)
        return self.calls[method](req, timeout=self.timeout)

    def __getattr__(self, method):
        if method in self.METHODS:
            return lambda **fields: self.call(method, **fields)
        raise AttributeError(method)

    def close(self):
        self.channel.close()


# ---------------------------------------------------------------- fake nodes

def _unary(fn):
    return grpc.unary_unary_rpc_method_handler(fn)


class FakeWorker:
    """A worker node: serves nusk.WorkerService, records every call, holds the
    shards the meta service gave it and the compactions it was asked for, and
    heartbeats on its own thread (reporting those shards and compactions and
    taking the reply's additions and removals) once `beat` is started."""

    def __init__(self, client_target, period=0.5, host="127.0.0.1"):
        self.lock = threading.Lock()
        self.add_shard = []       # AddShardRequest, in arrival order
        self.compact = []         # CompactFragRequest, in arrival order
        self.import_write = []    # ImportWriteRequest, in arrival order
        self.shards = {}          # shard id -> ShardManifestHeader the worker holds
        self.running = []         # CompactFragRequest not yet finished
        self.replies = []         # WorkerNodeHeartbeatResponse, latest last
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("nusk.WorkerService", {
            "AddShard": _unary(self._add_shard), "CompactFragments": _unary(self._compact),
            "ImportWrite": _unary(self._import_write)}),))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        # `host` is what the worker advertises, e.g. a name that resolves here.
        self.addr = "http://%s:%d" % (host, self.port)
        self.server.start()
        self.client = MetaClient(client_target)
        self.period = period
        self.stop_beat = threading.Event()
        self.beat_thread = None

    def _add_shard(self, raw, ctx):
        req = worker.AddShardRequest.FromString(raw)
        with self.lock:
            self.add_shard.append(req)
            self.shards[req.shard.shard_id] = req.shard
        return worker.AddShardResponse(status=0).SerializeToString()

    def _compact(self, raw, ctx):
        req = worker.CompactFragRequest.FromString(raw)
        with self.lock:
            self.compact.append(req)
            self.running.append(req)
        return worker.CompactFragResponse(status=0).SerializeToString()

    def _import_write(self, raw, ctx):
        req = worker.ImportWriteRequest.FromString(raw)
        with self.lock:
            self.import_write.append(req)
        return worker.ImportWriteResponse(status=0).SerializeToString()

    def heartbeat_request(self):
        with self.lock:
            shards = [meta.WorkerNodeShardStatus(shard_id=h.shard_id, start_key=h.start_key, end_key=h.end_key,
                                                 epoch=h.epoch, seq=h.seq) for h in self.shards.values()]
            comps = [meta.WorkerNodeCompactionStatus(req=r) for r in self.running]
        return meta.WorkerNodeHeartbeatRequest(addr=self.addr, status=meta.WorkerNodeStatus(cpu_usage=0.1,
                                               memory_usage=1 << 20), shards=shards, compactions=comps)

    def heartbeat(self):
        """One heartbeat; applies the reply like a worker would."""
        reply = self.client.calls["WorkerNodeHeartbeat"](self.heartbeat_request(), timeout=self.client.timeout)
        with self.lock:
            self.replies.append(reply)
            if reply.status == 0:
                for add in reply.to_add:
                    self.add_shard.append(add)
                    self.shards[add.shard.shard_id] = add.shard
                for sid in reply.to_remove:
                    self.shards.pop(sid, None)
        return reply

    def start_beat(self):
        self.stop_beat.clear()

        def loop():
            while not self.stop_beat.wait(self.period):
                try:
                    self.heartbeat()
                except grpc.RpcError:
                    pass  # the service restarts, or is not up yet
        self.beat_thread = threading.Thread(target=loop, daemon=True)
        self.beat_thread.start()

    def pause_beat(self):
        self.stop_beat.set()
        if self.beat_thread:
            self.beat_thread.join()
            self.beat_thread = None

    def retarget(self, target):
        self.client.close()
        self.client = MetaClient(target)

    def finish(self, req):
        with self.lock:
            self.running = [r for r in self.running if r is not req]

    def close(self):
        self.pause_beat()
        self.client.close()
        self.server.stop(0)


class FakeReader:
    """A reader node: serves reader.ReaderService and records every warm-up."""

    def __init__(self, sorvel_addr, scheme="http://"):
        self.lock = threading.Lock()
        self.warmups = []
        self.sorvel_addr = sorvel_addr
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("reader.ReaderService", {
            "WarmupShard": _unary(self._warmup)}),))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        # A reader may register as host:port, without the scheme.
        self.addr = "%s127.0.0.1:%d" % (scheme, self.port)
        self.server.start()

    def _warmup(self, raw, ctx):
        req = reader.WarmupShardRequest.FromString(raw)
        with self.lock:
            self.warmups.append(req)
        return reader.WarmupShardResponse(status=0).SerializeToString()

    def heartbeat_request(self, cached):
        return meta.ReaderNodeHeartbeatRequest(
            addr=self.addr, status=meta.ReaderNodeStatus(cpu_usage=0.2, memory_usage=1 << 20, requests_in_cycle=3,
                                                         cache_hit_rate=0.5),
            sorvel_server_addr=self.sorvel_addr, cached_shard_ids=cached)

    def close(self):
        self.server.stop(0)


class BlackHole:
    """A node that accepts connections and never answers: no HTTP/2 settings,
    no reply, it only holds the sockets open."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.addr = "http://127.0.0.1:%d" % self.port
        self.accepted = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        for c in self.accepted:
            c.close()


# ---------------------------------------------------------------- records

def table_key(table_id):
    """The first key of a table's rows: "t" and the id, top bit flipped, big-endian."""
    return b"t" + ((table_id & 0xFFFFFFFFFFFFFFFF) ^ (1 << 63)).to_bytes(8, "big")


def handle(table_id, n):
    """A row handle inside the table's key range."""
    return table_key(table_id) + n.to_bytes(4, "big")


def frag(path, size, lo, mid, hi, count=10):
    return schema.FragMeta(format_version=1, frag_path=path, segs=[schema.IndexSegment(seg_id=path + "-s0")],
                           property=schema.FragProperty(size=size, count=count, min_handle=lo, mid_handle=mid,
                                                        max_handle=hi))


def index_request(table_id, index_id):
    table = schema.TableInfo(
        table_id=table_id, table_name="docs", database_name="e2e", version=1, is_clustered=True,
        columns=[schema.ColumnInfo(column_id=1, column_name="id", type=8, is_primary_key=True),
                 schema.ColumnInfo(column_id=2, column_name="body", type=15)])
    index = schema.IndexInfo(table_id=table_id, index_id=index_id, index_name="ft_body", index_type=schema.FullText,
                             columns=[schema.ColumnInfo(column_id=2, column_name="body", type=15)],
                             parser_info=schema.ParserInfo(parser_type=schema.DefaultParser))
    return {"table_info": table, "index_info": index}


def mysql_query(sql, url=None):
    """Rows of a query on the test database (or the one at `url`), through the
    mariadb client."""
    m = re.match(r"mysql://([^@/]+)@([^:/]+):(\d+)", url or MYSQL_URL)
    user, host, port = m.group(1), m.group(2), m.group(3)
    out = subprocess.run(["mariadb", "--no-defaults", "-h", host, "-P", port, "-u", user, "-N", "-B", "-e", sql],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    return [line.split("\t") for line in out.splitlines()]


# ---------------------------------------------------------------- scenarios

class Scenario(unittest.TestCase):
    """Builds the service and the nodes of one scenario; tears all of them
    down, whatever happens. The service uses the suite's shared database
    and etcd unless a subclass names others in `mysql_url` and `etcd`."""

    mysql_url = None
    etcd = None

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="nusk-e2e-")
        self.addCleanup(self.dir.cleanup)
        # Ids of this run only: the database is shared with earlier runs.
        self.table_id = random.randrange(1 << 40, 1 << 50)
        self.addCleanup(self._forget_rows)

    def _forget_rows(self):
        """Whatever a failed run left of this table's rows would be restored,
        with its dead worker, by every later run."""
        T = self.table_id
        mysql_query("DELETE FROM nusk.nusk_shard_meta WHERE table_id=%d; DELETE FROM nusk.nusk_index_meta WHERE "
                    "table_id=%d; DELETE FROM nusk.nusk_import_jobs_task WHERE job_id IN (SELECT job_id FROM "
                    "nusk.nusk_import_jobs WHERE table_id=%d); DELETE FROM nusk.nusk_import_jobs WHERE table_id=%d"
                    % (T, T, T, T), self.mysql_url)

    def start_service(self, name="service", lead=True, **config):
        config = dict(dict(mysql_url=self.mysql_url, etcd=self.etcd), **config)
        svc = Service(self.dir.name, lambda addr: config_text(addr, **config), name, etcd=self.etcd)
        self.addCleanup(self._report_and_kill, svc)
        svc.start(lead=lead)
        return svc

    def _report_and_kill(self, svc):
        # A graceful stop resigns the leadership, which the next run needs.
        try:
            svc.stop(15)
        except AssertionError:
            pass
        result = getattr(self._outcome, "result", None)
        if result is not None and any(t is self for t, _ in result.errors + result.failures):
            sys.stderr.write("---- %s (last lines)\n%s\n" % (svc.log_path, svc.log_tail(120)))

    def client(self, svc):
        c = MetaClient(svc.target)
        self.addCleanup(c.close)
        return c

    def worker(self, svc):
        # The first worker of a scenario advertises a host name, the others
        # an IP address: both forms a worker may use.
        first = not getattr(self, "_named_worker", False)
        self._named_worker = True
        w = FakeWorker(svc.target, host="localhost" if first else "127.0.0.1")
        self.addCleanup(w.close)
        return w

    def reader(self, sorvel):
        # Likewise the first reader registers without the scheme.
        first = not getattr(self, "_bare_reader", False)
        self._bare_reader = True
        r = FakeReader(sorvel, scheme="" if first else "http://")
        self.addCleanup(r.close)
        return r

    def manifest(self, c, start_key):
        return c.DebugGetShardManifest(table_id=self.table_id, index_id=self.index_id,
                                       key_range=schema.KeyRange(start_key=start_key))
