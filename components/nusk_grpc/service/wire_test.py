"""Wire tests of the nusk.MetaService server against independent clients.

grpcio (a separate gRPC implementation) calls every method path and paths
that name no method; raw HTTP/2 frames (python3-h2) send what grpcio will not:
bad flags, oversize and exact-limit frames, truncated and empty bodies, two
frames, compression, client trailers, a reset while the operation is pending.

The server is meta_grpc_test_server: see its source for the test operations.
"""

import glob
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import grpc
import h2.config
import h2.connection
import h2.events

SRC = os.environ.get("NUSK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = os.environ.get("NUSK_BUILD_DIR", os.path.join(SRC, "build"))
SERVER = os.path.join(BUILD, "bin", "meta_grpc_test_server")

_gen = tempfile.mkdtemp(prefix="nusk-wire-py-")
_proto_dir = os.path.join(SRC, "proto")
subprocess.run(["protoc", "-I", _proto_dir, "--python_out", _gen] + sorted(glob.glob(os.path.join(_proto_dir, "*.proto"))),
               check=True)
sys.path.insert(0, _gen)
import meta_pb2  # noqa: E402
import schema_pb2  # noqa: E402

SVC = "/nusk.MetaService/"
LIMIT = 4194304

# method -> (request class, reply class); every method of the service, as
# the proto declares it.
METHODS = {m.name: (getattr(meta_pb2, m.input_type.name), getattr(meta_pb2, m.output_type.name))
           for m in meta_pb2.DESCRIPTOR.services_by_name["MetaService"].methods}
OVERRIDDEN = {"CreateIndex", "DropIndex", "DebugGetShardManifest", "FinishCompactFragments"}


def frame(msg, flag=0):
    return struct.pack(">BI", flag, len(msg)) + msg


def create_index(name):
    return meta_pb2.CreateIndexRequest(table_info=schema_pb2.TableInfo(table_name=name)).SerializeToString()


def padded(total):
    """A DebugGetShardManifestRequest of exactly `total` bytes: an unknown
    bytes field (tag 15) that the decoder skips."""
    n = total - 1 - 4
    body = b"\x7a" + bytes([(n & 0x7F) | 0x80, ((n >> 7) & 0x7F) | 0x80, ((n >> 14) & 0x7F) | 0x80, n >> 21]) + b"x" * n
    assert len(body) == total
    return body


class H2Client:
    """A bare HTTP/2 client: one connection, any frames."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(10)
        cfg = h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                        validate_outbound_headers=False, normalize_outbound_headers=False)
        self.conn = h2.connection.H2Connection(cfg)
        self.conn.initiate_connection()
        self.conn.increment_flow_control_window(16 << 20)
        self.st = {}
        self.flush()

    def close(self):
        self.sock.close()

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def pump(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise ConnectionError("server closed the connection")
        for ev in self.conn.receive_data(data):
            s = self.st.get(getattr(ev, "stream_id", None))
            if isinstance(ev, h2.events.ResponseReceived):
                s["headers"] = ev.headers
                s["headers_ended"] = ev.stream_ended is not None
            elif isinstance(ev, h2.events.DataReceived):
                s["data"] += ev.data
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.TrailersReceived):
                s["trailers"] = ev.headers
            elif isinstance(ev, h2.events.StreamEnded):
                s["ended"] = True
            elif isinstance(ev, h2.events.StreamReset):
                s["reset"] = ev.error_code
        self.flush()

    def send_data(self, sid, data, end):
        while True:
            if self.st[sid]["reset"] is not None:
                return  # the server answered early and reset the stream: stop sending
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.pump()
                continue
            chunk, data = data[:window], data[window:]
            self.conn.send_data(sid, chunk, end_stream=end and not data)
            self.flush()
            if not data:
                return

    def start(self, path, body=b"", extra=(), trailers=None, end=True):
        sid = self.conn.get_next_available_stream_id()
        self.st[sid] = {"headers": None, "data": b"", "trailers": None, "ended": False, "reset": None}
        headers = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "localhost"),
                   ("content-type", "application/grpc"), ("te", "trailers")] + list(extra)
        no_body = not body and trailers is None
        self.conn.send_headers(sid, headers, end_stream=no_body and end)
        self.flush()
        if body:
            self.send_data(sid, body, end=end and trailers is None)
        if trailers is not None:
            self.conn.send_headers(sid, trailers, end_stream=True)
            self.flush()
        return sid

    def finish(self, sid):
        s = self.st[sid]
        while not s["ended"] and s["reset"] is None:
            self.pump()
        return s

    def call(self, path, body=b"", **kw):
        return self.finish(self.start(path, body, **kw))


def status_of(s):
    """(grpc-status, grpc-message or None) from the trailers, or from the
    headers of a trailers-only answer."""
    block = dict(s["trailers"] or s["headers"])
    return int(block["grpc-status"]), block.get("grpc-message")


class WireTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.port = int(cls.proc.stdout.readline())
        cls.channel = grpc.insecure_channel("127.0.0.1:%d" % cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.proc.stdin.close()
        rc = cls.proc.wait(timeout=20)
        assert rc == 0, rc

    def setUp(self):
        self.h2 = H2Client(self.port)

    def tearDown(self):
        self.h2.close()

    def unary(self, method, req, path=None, **kw):
        rq, rs = METHODS[method]
        fn = self.channel.unary_unary(path or SVC + method, request_serializer=rq.SerializeToString,
                                      response_deserializer=rs.FromString)
        return fn.with_call(req, timeout=10, **kw)

    # --- grpcio

    def test_every_method_path(self):
        for method, (rq, _) in METHODS.items():
            if method in OVERRIDDEN:
                continue
            with self.subTest(method=method):
                with self.assertRaises(grpc.RpcError) as cm:
                    self.unary(method, rq())
                self.assertEqual(cm.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
                text = "not yet implemented" if method == "GetIndexProgress" else method + " is not implemented yet"
                self.assertEqual(cm.exception.details(), text)
        reply, _ = self.unary("CreateIndex", meta_pb2.CreateIndexRequest(table_info=schema_pb2.TableInfo(table_name="t1")))
        self.assertEqual(reply.status, 0)
        self.assertTrue(reply.error_message.startswith("t1|"), reply.error_message)
        reply, _ = self.unary("DebugGetShardManifest", meta_pb2.DebugGetShardManifestRequest())
        self.assertEqual(reply.status, 0)

    def test_paths_that_name_no_method(self):
        for path in [SVC + "createindex", SVC + "DropIndex/", SVC + "DropIndexX", SVC, "/", "/nusk.WorkerService/AddShard",
                     "/nusk.MetaService"]:
            with self.subTest(path=path):
                with self.assertRaises(grpc.RpcError) as cm:
                    self.unary("DropIndex", meta_pb2.DropIndexRequest(), path=path)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
                s = self.h2.call(path, frame(b""))
                self.assertEqual(s["headers"], [(":status", "200"), ("grpc-status", "12"),
                                                ("content-type", "application/grpc")])
                self.assertTrue(s["headers_ended"])
                self.assertEqual(s["data"], b"")

    def test_status_text_and_metadata_round_trip(self):
        text = "50% sure\r\nline two: caf\u00e9 \u2717 \x01end"
        with self.assertRaises(grpc.RpcError) as cm:
            self.unary("FinishCompactFragments", meta_pb2.FinishCompactFragRequest(addr=text))
        self.assertEqual(cm.exception.code(), grpc.StatusCode.FAILED_PRECONDITION)
        self.assertEqual(cm.exception.details(), text)
        self.assertIn(("x-detail", "yes"), cm.exception.trailing_metadata())
        s = self.h2.call(SVC + "FinishCompactFragments", frame(meta_pb2.FinishCompactFragRequest(addr="a%b\n").SerializeToString()))
        self.assertEqual(s["headers"], [(":status", "200"), ("content-type", "application/grpc"), ("x-detail", "yes"),
                                        ("grpc-status", "9"), ("grpc-message", "a%25b%0A")])

    def test_metadata_reaches_the_operation(self):
        reply, _ = self.unary("CreateIndex", meta_pb2.CreateIndexRequest(), metadata=[("x-caller", "me")])
        self.assertIn("x-caller", reply.error_message.split("|")[1].split(","))

    # --- raw frames

    def test_reply_layout(self):
        s = self.h2.call(SVC + "DebugGetShardManifest?probe=1", frame(b""), extra=[("grpc-accept-encoding", "gzip")])
        self.assertEqual(s["headers"], [(":status", "200"), ("content-type", "application/grpc")])
        self.assertEqual(s["trailers"], [("grpc-status", "0")])
        self.assertEqual(s["data"][:1], b"\x00")
        (n,) = struct.unpack(">I", s["data"][1:5])
        self.assertEqual(len(s["data"]), 5 + n)

    def test_body_faults(self):
        ok = frame(create_index("first"))
        cases = [
            ("empty body", b"", [], 13, "Missing request message."),
            ("three bytes", b"\x00\x00\x00", [], 13, "Unexpected EOF decoding stream."),
            ("truncated message", frame(b"abcdef")[:8], [], 13, "Unexpected EOF decoding stream."),
            ("second frame truncated", ok + b"\x00\x00", [], 13, "Unexpected EOF decoding stream."),
            ("compressed flag", frame(b"", 1), [], 13,
             "protocol error: received message with compressed-flag but no grpc-encoding was specified"),
            ("compressed flag with identity", frame(b"", 1), [("grpc-encoding", "identity")], 13,
             "protocol error: received message with compressed-flag but no grpc-encoding was specified"),
            ("invalid flag", frame(b"", 2), [], 13,
             "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while sending request"),
            ("oversize", struct.pack(">BI", 0, LIMIT + 1) + b"x" * 100, [], 11,
             "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
            ("gzip", ok, [("grpc-encoding", "gzip")], 12, "Content is compressed with `gzip` which isn't supported"),
            ("empty encoding", ok, [("grpc-encoding", "")], 12, "Content is compressed with `` which isn't supported"),
            ("undecodable", frame(b"\x12\x05ab"), [], 13, None),
            ("undecodable second frame", ok + frame(b"\x12\x05ab"), [], 13, None),
            ("undecodable frame, then a bad flag in the same chunk", frame(b"\x12\x05ab") + frame(b"", 3), [], 13, None),
            ("bad flag in second frame", ok + frame(b"", 3), [], 13,
             "protocol error: received message with invalid compression flag: 3 (valid flags are 0 and 1), while sending request"),
        ]
        for name, body, extra, code, text in cases:
            with self.subTest(case=name):
                s = self.h2.call(SVC + "CreateIndex", body, extra=extra)
                self.assertIsNone(s["trailers"])
                self.assertEqual(s["data"], b"")
                got_code, got_text = status_of(s)
                self.assertEqual(got_code, code)
                if text is None:
                    self.assertTrue(got_text.startswith("failed to decode Protobuf message: "), got_text)
                else:
                    self.assertEqual(got_text, text.replace("%", "%25"))
        s = self.h2.call(SVC + "CreateIndex", ok, extra=[("grpc-encoding", "gzip")])
        self.assertEqual([h for h in s["headers"] if h[0] != ":status"][:3],
                         [("content-type", "application/grpc"), ("grpc-accept-encoding", "identity"), ("grpc-status", "12")])

    def test_connection_limits(self):
        # At most 100 concurrent streams per connection.
        while self.h2.conn.remote_settings.max_concurrent_streams > 1 << 30:
            self.h2.pump()
        self.assertEqual(self.h2.conn.remote_settings.max_concurrent_streams, 100)
        # Answered before the request ended (unknown path, refused body): the
        # stream is reset once the answer is out, the rest is not waited for.
        for path, body, code in [(SVC + "Nope", frame(b""), 12), (SVC + "CreateIndex", frame(b"", 2), 13)]:
            with self.subTest(path=path):
                sid = self.h2.start(path, body, end=False)
                s = self.h2.st[sid]
                while s["reset"] is None:
                    self.h2.pump()
                self.assertEqual(s["reset"], 0)
                self.assertEqual(status_of(s)[0], code)

    def test_encodings_served(self):
        for value in ["identity", "gz\u00e9ip"]:
            with self.subTest(value=value):
                s = self.h2.call(SVC + "CreateIndex", frame(create_index("e")), extra=[("grpc-encoding", value)])
                self.assertEqual(status_of(s), (0, None))

    def test_limit_is_inclusive(self):
        s = self.h2.call(SVC + "DebugGetShardManifest", frame(padded(LIMIT)))
        self.assertEqual(status_of(s), (0, None))
        s = self.h2.call(SVC + "DebugGetShardManifest", frame(padded(LIMIT + 1)))
        self.assertEqual(status_of(s)[0], 11)

    def test_first_of_two_frames_and_client_trailers(self):
        s = self.h2.call(SVC + "CreateIndex", frame(create_index("first")) + frame(create_index("second")),
                         trailers=[("x-trailer", "t")])
        self.assertEqual(status_of(s), (0, None))
        reply = meta_pb2.CreateIndexResponse.FromString(s["data"][5:])
        name, md = reply.error_message.split("|")
        self.assertEqual(name, "first")
        self.assertEqual(md.split(",")[-1], "x-trailer")
        self.assertIn("content-type", md.split(","))

    def drops(self):
        s = self.h2.call(SVC + "DebugGetShardManifest", frame(b""))
        return meta_pb2.DebugGetShardManifestResponse.FromString(s["data"][5:]).shard_id

    def test_failed_body_does_not_run_the_operation(self):
        before = self.drops()
        req = meta_pb2.DropIndexRequest(index_id=0).SerializeToString()
        s = self.h2.call(SVC + "DropIndex", frame(req) + frame(b"\x12\x05ab"))
        self.assertEqual(status_of(s)[0], 13)
        s = self.h2.call(SVC + "DropIndex", frame(req))
        self.assertEqual(status_of(s), (0, None))
        self.assertEqual(self.drops(), before + 1)

    def test_reset_while_pending_lets_the_operation_finish(self):
        before = self.drops()
        sid = self.h2.start(SVC + "DropIndex", frame(meta_pb2.DropIndexRequest(index_id=150).SerializeToString()))
        time.sleep(0.02)
        self.h2.conn.reset_stream(sid, error_code=8)
        self.h2.flush()
        # The connection goes on, and the operation completes without an answer.
        deadline = time.time() + 5
        while self.drops() != before + 1 and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.drops(), before + 1)
        self.assertFalse(self.h2.st[sid]["ended"])

    def test_get_index_progress_then_normal_call_on_one_connection(self):
        s = self.h2.call(SVC + "GetIndexProgress", frame(b""))
        self.assertEqual(status_of(s), (12, "not yet implemented"))
        self.assertEqual(s["data"], b"")
        s = self.h2.call(SVC + "CreateIndex", frame(create_index("after")))
        self.assertEqual(status_of(s), (0, None))


if __name__ == "__main__":
    unittest.main()
