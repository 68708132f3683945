"""End to end: the real meta_service_server against peers that misbehave on
purpose (sockets that never greet, requests that never end, oversized
headers and requests) and the stop while such peers hold it. Each test
runs under a deadline."""

import http.client
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Deadline, Scenario, free_port, meta, needs_services, wait_for  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# grpcio calls with a header block over the limit, per shape (each answered
# alike: a refusal that reaches the client only sometimes shows within a few).
GRPC_REFUSALS = int(os.environ.get("NUSK_GRPC_REFUSALS", "10"))
GOAWAY, HEADERS, DATA, CONTINUATION = 7, 1, 0, 9
END_STREAM, END_HEADERS = 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits=7, first=0):
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out = [first | top]
    value -= top
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def header_block(headers):
    """Literal header fields without indexing, names and values plain."""
    out = b""
    for name, value in headers:
        out += b"\x00" + hpack_int(len(name)) + name + hpack_int(len(value)) + value
    return out


def h2_connect(port, settings=True):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    s.sendall(PREFACE + (frame(4, 0, 0) if settings else b""))
    return s


def read_until_closed(sock, timeout):
    """Bytes until the peer closes; None when it stays open for `timeout`."""
    sock.settimeout(timeout)
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return got
            got += chunk
    except socket.timeout:
        return None
    except ConnectionResetError:
        return got


def goaway_code(data):
    """The error code of the first GOAWAY among the frames the server sent."""
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if data[3] == GOAWAY:
            return int.from_bytes(data[9 + 4:9 + 8], "big")
        data = data[9 + length:]
    return None


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@needs_services
class HostilePeers(Scenario):
    def start_with_status_port(self):
        status_port = free_port()
        svc = self.start_service()
        # The harness configures no status port: give it one and restart.
        svc.stop(30)
        with open(svc.config_path) as f:
            text = f.read()
        with open(svc.config_path, "w") as f:
            f.write(text.replace('status_addr = ""', 'status_addr = "http://127.0.0.1:%d"' % status_port))
        svc.start()
        svc.status_port = status_port
        return svc

    def test_the_stop_ends_while_streams_never_end_and_a_cpu_profile_runs(self):
        with Deadline(120, self.id()):
            svc = self.start_with_status_port()
            # A call whose request never ends: HEADERS of DropIndex and 3 body bytes.
            g = h2_connect(svc.port)
            g.sendall(frame(HEADERS, END_HEADERS, 1, header_block([
                (b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/nusk.MetaService/DropIndex"),
                (b":authority", b"x"), (b"content-type", b"application/grpc"), (b"te", b"trailers")]))
                + frame(DATA, 0, 1, b"\x00\x00\x00"))
            # The same on the status port, over HTTP/2.
            st = h2_connect(svc.status_port)
            st.sendall(frame(HEADERS, END_HEADERS, 1, header_block([
                (b":method", b"GET"), (b":scheme", b"http"), (b":path", b"/status"), (b":authority", b"x")])))
            # And a CPU profile of 300 s over HTTP/1.1.
            profile = {}

            def run_profile():
                c = http.client.HTTPConnection("127.0.0.1", svc.status_port, timeout=60)
                try:
                    c.request("GET", "/debug/pprof/profile?seconds=300")
                    r = c.getresponse()
                    profile["answer"] = (r.status, r.read())
                except OSError as e:
                    profile["answer"] = (None, str(e).encode())
            t = threading.Thread(target=run_profile, daemon=True)
            t.start()
            wait_for("the CPU profile to start", lambda: "start CPU profile" in svc.log_text(), 10)
            time.sleep(0.3)  # the raw streams have reached the service

            started = time.monotonic()
            self.assertEqual(svc.stop(60), 0)
            took = time.monotonic() - started
            t.join(10)
            sys.stderr.write("stop with open streams and a CPU profile: %.1f s\n" % took)
            log = svc.log_text()
            # 10 s for the gRPC drain, then at most 5 s for the status port's.
            self.assertLess(took, 25, log[-3000:])
            self.assertIn("drain: 1 connections still open after 10s, closing them", log)
            self.assertIn("dump cpu profile fail, err=timer canceled", log)
            self.assertIn("Service discovery deregistered successfully", log)
            self.assertIn("MetaServiceServer stopped successfully...", log)
            self.assertEqual(profile.get("answer", (None,))[0], 500, profile)
            g.close()
            st.close()

    def test_out_of_descriptors_the_accept_loop_pauses_and_idle_sockets_are_closed(self):
        if os.environ.get("NUSK_SANITIZE"):
            # UBSan's check of an object's type opens a pipe to test that its
            # memory is readable: out of descriptors, it reports every valid
            # object as having an invalid vptr and ends the process. The
            # Release suite runs this scenario.
            self.skipTest("the sanitizers' own checks need descriptors")
        with Deadline(150, self.id()):
            svc = self.start_with_status_port()
            pid = svc.proc.pid
            partial = socket.create_connection(("127.0.0.1", svc.status_port))
            partial.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n")  # headers that never end
            open_fds = len(os.listdir("/proc/%d/fd" % pid))
            subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:" % (open_fds + 40)], check=True)
            idle = []
            for _ in range(200):  # never send a byte; most wait in the backlog
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", svc.port))
                idle.append(s)
            cpu_before, lines_before = cpu_seconds(pid), svc.log_text().count("accept error")
            time.sleep(3)
            cpu = cpu_seconds(pid) - cpu_before
            pauses = svc.log_text().count("accept error, pause 1s: Too many open files") - lines_before
            sys.stderr.write("out of descriptors: %d pause lines and %.2f s of CPU in 3 s\n" % (pauses, cpu))
            self.assertGreaterEqual(pauses, 1)
            self.assertLessEqual(pauses, 5, "one warning line per pause of a second")
            self.assertLess(cpu, 1.0, "the accept loop must not spin")

            # The connections that never greet are closed after 20 s; the
            # partial request on the status port likewise.
            for s in idle[:5] + [partial]:
                s.setblocking(True)
                self.assertIsNotNone(read_until_closed(s, 40), "an idle socket stays open")
            for s in idle:
                s.close()
            partial.close()
            client = self.client(svc)
            wait_for("a call to be served again", lambda: _try_call(client), 30)

    def test_oversized_headers_requests_and_log_lines(self):
        with Deadline(120, self.id()):
            svc = self.start_with_status_port()
            # A 1 MiB header value, and 200 values of 8 KiB, on the gRPC port:
            # GOAWAY ENHANCE_YOUR_CALM, not COMPRESSION_ERROR.
            for big in ([(b"x-big", b"v" * (1 << 20))], [(b"x-big-%d" % i, b"v" * 8192) for i in range(200)]):
                g = h2_connect(svc.port)
                block = header_block([(b":method", b"POST"), (b":scheme", b"http"),
                                      (b":path", b"/nusk.MetaService/DropIndex")] + big)
                frames = frame(HEADERS, 0, 1, block[:16384])
                rest = block[16384:]
                while rest:
                    part, rest = rest[:16384], rest[16384:]
                    frames += frame(CONTINUATION, 0 if rest else END_HEADERS, 1, part)
                try:
                    g.sendall(frames)
                except OSError:
                    pass  # the server may close before it has read everything
                got = read_until_closed(g, 10)
                self.assertIsNotNone(got)
                self.assertEqual(goaway_code(got), 0xb, got[-40:])  # ENHANCE_YOUR_CALM
                g.close()

            # The same refusals seen by a grpcio client, each call on a channel
            # of its own: the request whose header block is refused is
            # answered RESOURCE_EXHAUSTED with the refusal's text before the
            # GOAWAY, every time (not "Socket closed", and not retried).
            drop = meta.DropIndexRequest(table_id=1, index_id=1)
            shapes = (("header field larger than 32768 bytes", [("x-big", "v" * (100 << 10))]),
                      ("header block larger than 32768 bytes",
                       [("x-big-%d" % i, "%d" % i * 8000) for i in range(10)]))
            for want, metadata in shapes:
                seen = {}
                for _ in range(GRPC_REFUSALS):
                    ch = grpc.insecure_channel(svc.target)
                    try:
                        ch.unary_unary("/nusk.MetaService/DropIndex",
                                       request_serializer=meta.DropIndexRequest.SerializeToString,
                                       response_deserializer=meta.DropIndexResponse.FromString)(
                            drop, metadata=metadata, timeout=10)
                        got = "answered"
                    except grpc.RpcError as e:
                        got = "%s: %s" % (e.code().name, e.details())
                    finally:
                        ch.close()
                    seen[got] = seen.get(got, 0) + 1
                self.assertEqual(seen, {"RESOURCE_EXHAUSTED: " + want: GRPC_REFUSALS}, seen)

            # The status port answers an over-long URL and header block, and a
            # short request line with one field over 8 KiB.
            for request, want in ((b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 414 "),
                                  (b"GET /status HTTP/1.1\r\nHost: x\r\n" +
                                   b"".join(b"X-%d: %s\r\n" % (i, b"h" * 8000) for i in range(2)) + b"\r\n",
                                   b"HTTP/1.1 431 "),
                                  (b"GET /status HTTP/1.1\r\nX-A: " + b"h" * 9000 + b"\r\n\r\n", b"HTTP/1.1 431 ")):
                s = socket.create_connection(("127.0.0.1", svc.status_port))
                s.sendall(request)
                answer = read_until_closed(s, 10)
                self.assertTrue(answer and answer.startswith(want), answer and answer[:60])
                s.close()

            # An append of two million empty fragments from an unknown worker:
            # refused with 13, its request in the log in a bounded form.
            channel = grpc.insecure_channel(svc.target)
            self.addCleanup(channel.close)
            append = channel.unary_unary("/nusk.MetaService/AppendDeltaFragMeta",
                                         request_serializer=lambda raw: raw,
                                         response_deserializer=meta.AppendFragMetaResponse.FromString)
            raw = (bytes([0x08, 0x01, 0x10, 0x02, 0x18, 0x03]) + b"\x22\x14http://127.0.0.1:9999" +
                   b"\x2a\x00" * 2_000_000)
            self.assertLessEqual(len(raw), 4 * 1024 * 1024)
            for _ in range(4):
                self.assertEqual(append(raw, timeout=60).status, 13)
            log = svc.log_text()
            self.assertIn("append_delta_frag_meta: failed to get worker node", log)
            longest = max(len(line) for line in log.splitlines())
            sys.stderr.write("longest log line %d bytes, log %d bytes\n" % (longest, os.path.getsize(svc.log_path)))
            self.assertLess(longest, 8192, "a log line of %d bytes" % longest)
            self.assertLess(os.path.getsize(svc.log_path), 1 << 20)


    def test_header_lists_bounded_as_decoded_and_a_reader_flood_in_bounded_lines(self):
        with Deadline(180, self.id()):
            svc = self.start_with_status_port()
            rss_before = rss_bytes(svc.proc.pid)
            # One 4,000-byte value put in the compression table and named
            # 28,000 times more: a block of 32 KB on the wire that decodes to
            # 112 MB. Eight such requests at once, on connections of their own:
            # each is answered RESOURCE_EXHAUSTED and its connection stays.
            pseudo = header_block([(b":method", b"POST"), (b":scheme", b"http"),
                                   (b":path", b"/nusk.MetaService/DropIndex"), (b":authority", b"x"),
                                   (b"content-type", b"application/grpc"), (b"te", b"trailers")])
            indexed = b"\x40" + hpack_int(3) + b"x-a" + hpack_int(4000) + b"v" * 4000
            block = pseudo + indexed + b"\xbe" * 28000
            self.assertLessEqual(len(block), 32768)
            conns = [h2_connect(svc.port) for _ in range(8)]
            for g in conns:
                g.sendall(header_frames(1, block, END_STREAM))
            for g in conns:
                answer = read_answer(g, 1)
                self.assertEqual(answer.get("grpc-status"), "8", answer)
                self.assertEqual(answer.get("grpc-message"), "header list larger than 32768 bytes", answer)
                self.assertIsNone(read_until_closed(g, 0.2), "the connection stays open")
                g.close()
            grown = rss_bytes(svc.proc.pid) - rss_before
            sys.stderr.write("RSS grew by %d bytes for 8 requests that decode to 112 MB each\n" % grown)
            self.assertLess(grown, 64 << 20)

            # The status port's HTTP/2 side: a field of 40,000 bytes, Huffman-coded
            # to 25 KB, is answered 431 as HTTP/1.1 answers an oversized one.
            import hpack
            st = h2_connect(svc.status_port)
            coded = hpack.Encoder().encode([(b":method", b"GET"), (b":scheme", b"http"), (b":path", b"/status"),
                                            (b":authority", b"x"), (b"x-big", b"a" * 40000)], huffman=True)
            self.assertLess(len(coded), 32768)
            st.sendall(header_frames(1, coded, END_STREAM))
            self.assertEqual(read_answer(st, 1).get(":status"), "431")
            st.close()

            # A hundred reader heartbeats reporting 400,000 shards each, none
            # of them known: every line stays short and the log grows by little.
            channel = grpc.insecure_channel(svc.target, options=[("grpc.max_send_message_length", 8 << 20)])
            self.addCleanup(channel.close)
            beat = channel.unary_unary("/nusk.MetaService/ReaderNodeHeartbeat",
                                       request_serializer=lambda raw: raw,
                                       response_deserializer=meta.ReaderNodeHeartbeatResponse.FromString)
            req = meta.ReaderNodeHeartbeatRequest(addr="127.0.0.1:4999", status=meta.ReaderNodeStatus(),
                                                  sorvel_server_addr="s:1",
                                                  cached_shard_ids=range(3, 400003)).SerializeToString()
            log_before = os.path.getsize(svc.log_path)
            for _ in range(100):
                r = beat(req, timeout=60)
                self.assertEqual(r.status, 0, r.error_message)
            grown = os.path.getsize(svc.log_path) - log_before
            lines = [l for l in svc.log_text().splitlines() if "stale shards for reader" in l]
            self.assertGreaterEqual(len(lines), 100)
            self.assertIn("Found 400000 stale shards for reader 127.0.0.1:4999: [3, 4, 5, ", lines[-1])
            self.assertIn(", 34, ... 399968 more]", lines[-1])
            longest = max(len(l) for l in lines)
            sys.stderr.write("reader flood: log grew by %d bytes, longest line %d bytes\n" % (grown, longest))
            self.assertLess(longest, 1024)
            self.assertLess(grown, 100 * 1024)


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def header_frames(stream, block, flags=0):
    """HEADERS and CONTINUATION frames of at most 16,384 bytes for one block."""
    first, rest = block[:16384], block[16384:]
    out = frame(HEADERS, flags | (0 if rest else END_HEADERS), stream, first)
    while rest:
        part, rest = rest[:16384], rest[16384:]
        out += frame(CONTINUATION, 0 if rest else END_HEADERS, stream, part)
    return out


def read_answer(sock, stream, timeout=10):
    """The decoded header fields of the first HEADERS frame on `stream`."""
    import hpack
    decoder = hpack.Decoder()
    buf = b""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            length = int.from_bytes(buf[:3], "big")
            kind, sid, payload = buf[3], int.from_bytes(buf[5:9], "big") & 0x7fffffff, buf[9:9 + length]
            buf = buf[9 + length:]
            if kind == HEADERS:
                fields = {}
                for k, v in decoder.decode(payload):
                    k = k.decode() if isinstance(k, bytes) else k
                    fields.setdefault(k, v.decode() if isinstance(v, bytes) else v)
                if sid == stream:
                    return fields
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
    return {}


def _try_call(client):
    try:
        return client.DebugGetShardManifest(table_id=1, index_id=1)
    except grpc.RpcError:
        return None


if __name__ == "__main__":
    unittest.main()
