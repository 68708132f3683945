"""The database side and a worker node, as grpcio clients of the running meta
service (an independent gRPC implementation), for the server's integration
test. Prints one JSON object with what the calls answered.

usage: server_test_client.py PROTO_DIR GRPC_ADDR STATUS_ADDR WORKER_ADDR TABLE_ID create|drop
"""

import glob
import json
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

import grpc

proto_dir, grpc_addr, status_addr, worker_addr, table_id, action = sys.argv[1:7]
table_id = int(table_id)

gen = tempfile.mkdtemp(prefix="nusk-server-test-py-")
subprocess.run(["protoc", "-I", proto_dir, "--python_out", gen] + sorted(glob.glob(proto_dir + "/*.proto")),
               check=True)
sys.path.insert(0, gen)
import meta_pb2  # noqa: E402
import schema_pb2  # noqa: E402

channel = grpc.insecure_channel(grpc_addr)


def unary(method, request, reply_class):
    call = channel.unary_unary("/nusk.MetaService/" + method, request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=reply_class.FromString)
    return call(request, timeout=30)


def index_request():
    t = schema_pb2.TableInfo(table_id=table_id, database_name="db", table_name="t", is_clustered=True)
    t.columns.add(type=8, flag=1, is_primary_key=True)
    i = schema_pb2.IndexInfo(table_id=table_id, index_id=1)
    i.columns.add(type=15, flag=1)
    return meta_pb2.CreateIndexRequest(table_info=t, index_info=i)


out = {}
if action == "create":
    hb = unary("WorkerNodeHeartbeat",
               meta_pb2.WorkerNodeHeartbeatRequest(addr=worker_addr,
                                                   status=meta_pb2.WorkerNodeStatus(cpu_usage=0.5, memory_usage=1)),
               meta_pb2.WorkerNodeHeartbeatResponse)
    out["heartbeat"] = hb.status
    first = unary("CreateIndex", index_request(), meta_pb2.CreateIndexResponse)
    out["create"] = [first.status, first.error_message]
    again = unary("CreateIndex", index_request(), meta_pb2.CreateIndexResponse)
    out["create_again"] = [again.status, again.error_message]
    try:
        unary("GetIndexProgress", meta_pb2.GetIndexProgressRequest(table_id=table_id, index_id=1),
              meta_pb2.GetIndexProgressResponse)
        out["progress"] = "answered"
    except grpc.RpcError as e:
        out["progress"] = [e.code().value[0], e.details()]
    # The operator command reaches the core through the status port.
    url = "http://%s/op/meta/compact_range?start_key=&end_key=&level=0&table_id=%d&index_id=1" % (status_addr,
                                                                                                   table_id)
    try:
        with urllib.request.urlopen(url, timeout=30) as r:
            out["compact_range"] = [r.status, r.read().decode()]
    except urllib.error.HTTPError as e:
        out["compact_range"] = [e.code, e.read().decode()]
else:
    dropped = unary("DropIndex", meta_pb2.DropIndexRequest(table_id=table_id, index_id=1), meta_pb2.DropIndexResponse)
    out["drop"] = [dropped.status, dropped.error_message]
print(json.dumps(out))
