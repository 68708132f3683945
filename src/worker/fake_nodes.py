"""A fake worker and reader node for the client tests: serves
nusk.WorkerService and reader.ReaderService with grpcio on a free port,
writes the port to the file named by its second argument, and runs until
standard input closes.

Behaviour chosen by the request:
  AddShard, by cdc_s3_last_file: "status" -> gRPC status 5 "no such shard";
    "garbage" -> a reply that does not decode; "slow" -> answers after 1 s;
    otherwise status = the number of request bytes on the wire.
  CompactFragments: status = seq.   ImportWrite: empty reply (status 0).
  test.Echo/Chat (bidirectional): answers every message at once with the
    same bytes; ends with OK when the client half-closes. test.Echo/Hold:
    answers after 1 s.
  WarmupShard, by s3_bucket: "full" -> status 5, error_message "cache full";
    "garbage" -> error_message that is not UTF-8; otherwise status 0.
"""

import glob
import os
import subprocess
import sys
import tempfile
import time
from concurrent import futures

import grpc

proto_dir = sys.argv[1]
gen = tempfile.mkdtemp(prefix="nusk-fake-nodes-")
subprocess.run(["protoc", "-I", proto_dir, "--python_out", gen] + sorted(glob.glob(os.path.join(proto_dir, "*.proto"))),
               check=True)
sys.path.insert(0, gen)
import reader_pb2  # noqa: E402
import worker_pb2  # noqa: E402


def add_shard(raw, ctx):
    req = worker_pb2.AddShardRequest.FromString(raw)
    mode = req.cdc_s3_last_file
    if mode == "status":
        ctx.abort(grpc.StatusCode.NOT_FOUND, "no such shard")
    if mode == "garbage":
        return b"\x08"
    if mode == "slow":
        time.sleep(1)
    return worker_pb2.AddShardResponse(status=len(raw)).SerializeToString()


def compact(raw, ctx):
    req = worker_pb2.CompactFragRequest.FromString(raw)
    return worker_pb2.CompactFragResponse(status=req.seq).SerializeToString()


def import_write(raw, ctx):
    return b""


def warmup(raw, ctx):
    req = reader_pb2.WarmupShardRequest.FromString(raw)
    if req.s3_bucket == "full":
        return reader_pb2.WarmupShardResponse(status=5, error_message="cache full").SerializeToString()
    if req.s3_bucket == "garbage":
        return b"\x12\x02\xff\xfe"
    return b""


def chat(it, ctx):
    for raw in it:
        yield raw


def hold(raw, ctx):
    time.sleep(1)
    return raw


def unary(fn):
    return grpc.unary_unary_rpc_method_handler(fn)


server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
server.add_generic_rpc_handlers((
    grpc.method_handlers_generic_handler("nusk.WorkerService", {
        "AddShard": unary(add_shard), "CompactFragments": unary(compact), "ImportWrite": unary(import_write)}),
    grpc.method_handlers_generic_handler("reader.ReaderService", {"WarmupShard": unary(warmup)}),
    grpc.method_handlers_generic_handler("test.Echo", {
        "Chat": grpc.stream_stream_rpc_method_handler(chat), "Hold": unary(hold)}),
))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(port))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
sys.stdin.read()
server.stop(0)
