"""Cross-check of the C++ messages against the Python protobuf library.

Generates Python modules from proto/ with protoc, then, through the helper
binary nusk_proto_xcheck:
  * the C++ field tables agree with the .proto files field for field;
  * messages populated and encoded by Python are decoded by C++ and encoded
    again to the same bytes;
  * messages populated and encoded by C++ are read by Python to the same
    values and re-serialised by Python to the same bytes.
"""

import glob
import importlib
import os
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("NUSK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = os.environ.get("NUSK_BUILD_DIR", os.path.join(SRC, "build"))
HELPER = os.path.join(BUILD, "bin", "nusk_proto_xcheck")
FILL_DEPTH = 3

_gen = tempfile.mkdtemp(prefix="nusk-proto-py-")
_proto_dir = os.path.join(SRC, "proto")
subprocess.run(["protoc", "-I", _proto_dir, "--python_out", _gen] + sorted(glob.glob(os.path.join(_proto_dir, "*.proto"))),
               check=True)
sys.path.insert(0, _gen)
MODULES = [importlib.import_module(m) for m in ("schema_pb2", "worker_pb2", "meta_pb2", "reader_pb2")]

from google.protobuf import descriptor as _d  # noqa: E402

FD = _d.FieldDescriptor
KIND = {
    FD.TYPE_INT32: "int32", FD.TYPE_INT64: "int64", FD.TYPE_UINT32: "uint32", FD.TYPE_UINT64: "uint64",
    FD.TYPE_SINT32: "sint32", FD.TYPE_SINT64: "sint64", FD.TYPE_BOOL: "bool", FD.TYPE_ENUM: "enum",
    FD.TYPE_FIXED32: "fixed32", FD.TYPE_FIXED64: "fixed64", FD.TYPE_SFIXED32: "sfixed32",
    FD.TYPE_SFIXED64: "sfixed64", FD.TYPE_FLOAT: "float", FD.TYPE_DOUBLE: "double", FD.TYPE_STRING: "string",
    FD.TYPE_BYTES: "bytes", FD.TYPE_MESSAGE: "message",
}


def is_map(f):
    return f.type == FD.TYPE_MESSAGE and f.message_type.GetOptions().map_entry


def all_classes():
    out = {}
    for mod in MODULES:
        for name, desc in mod.DESCRIPTOR.message_types_by_name.items():
            out[desc.full_name] = getattr(mod, name)
    return out


def scalar(f, second):
    n = f.number
    t = f.type
    if t == FD.TYPE_STRING:
        return "x" if second else "s%d-\u00e9" % n
    if t == FD.TYPE_BYTES:
        return b"\x00\xff" + bytes([n + second])
    if t == FD.TYPE_BOOL:
        return True
    if t == FD.TYPE_ENUM:
        return 2 if second else (7 if n % 2 else 1)
    if t in (FD.TYPE_DOUBLE, FD.TYPE_FLOAT):
        return n + 0.25 + second
    if t in (FD.TYPE_UINT32, FD.TYPE_FIXED32):
        return 4000000000 - n - second
    if t in (FD.TYPE_UINT64, FD.TYPE_FIXED64):
        return 2**64 - 1 - n - second
    return -(n * 1000 + 7 + second)


def fill(msg, depth=0):
    for f in sorted(msg.DESCRIPTOR.fields, key=lambda f: f.number):
        if is_map(f):
            getattr(msg, f.name).update({"k1": "v1", "k2": "v2"})
        elif f.type == FD.TYPE_MESSAGE:
            if f.label == FD.LABEL_REPEATED:
                first = getattr(msg, f.name).add()
                if depth < FILL_DEPTH:
                    fill(first, depth + 1)
                getattr(msg, f.name).add()
            else:
                sub = getattr(msg, f.name)
                sub.SetInParent()
                if depth < FILL_DEPTH:
                    fill(sub, depth + 1)
        elif f.label == FD.LABEL_REPEATED:
            getattr(msg, f.name).extend([scalar(f, 0), scalar(f, 1)])
        else:
            setattr(msg, f.name, scalar(f, 0))
    return msg


class Helper:
    def __init__(self):
        self.p = subprocess.Popen([HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().rstrip("\n")

    def fields(self):
        self.p.stdin.write("fields\n")
        self.p.stdin.flush()
        rows = []
        while True:
            line = self.p.stdout.readline().rstrip("\n")
            if line == "end" or not line:
                return rows
            rows.append(line)

    def round_trip(self, full_name, data):
        return self.ask("rt %s %s" % (full_name, data.hex()))

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def ser(msg):
    return msg.SerializeToString(deterministic=True)


class CrossCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Helper()
        cls.classes = all_classes()

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def test_field_tables_match_proto_files(self):
        cpp = {}
        for row in self.h.fields():
            msg, tag, name, kind, card = row.split()
            cpp.setdefault(msg, []).append((int(tag), name, kind, card))
        py = {}
        for full, cls in self.classes.items():
            rows = []
            for f in sorted(cls.DESCRIPTOR.fields, key=lambda f: f.number):
                if is_map(f):
                    kind, card = "map", "singular"
                else:
                    kind = KIND[f.type]
                    if f.label == FD.LABEL_REPEATED:
                        card = "repeated"
                    elif f.type == FD.TYPE_MESSAGE:
                        card = "optional"
                    else:
                        card = "singular"
                rows.append((f.number, f.name, kind, card))
            py[full] = rows
        self.assertEqual(sorted(cpp), sorted(py))
        for full in py:
            self.assertEqual(cpp[full], py[full], full)

    def test_python_encoded_messages_decode_and_encode_alike(self):
        for full, cls in self.classes.items():
            for msg in (cls(), fill(cls())):
                data = ser(msg)
                self.assertEqual(self.h.round_trip(full, data), "ok " + data.hex(), full)

    def test_cpp_encoded_messages_read_alike(self):
        for full, cls in self.classes.items():
            reply = self.h.ask("fill " + full)
            self.assertTrue(reply.startswith("ok "), reply)
            data = bytes.fromhex(reply[3:])
            want = fill(cls())
            got = cls.FromString(data)
            self.assertEqual(got, want, full)
            self.assertEqual(ser(got), data, full)

    def test_wire_variants(self):
        meta = MODULES[2]
        schema = MODULES[0]
        # Ids sent unpacked come back packed, as Python writes them.
        unpacked = bytes.fromhex("2001" "2002" "2203acd903")
        cases = [
            ("nusk.ReaderNodeHeartbeatRequest", unpacked),
            # property twice: merged.
            ("nusk.FragMeta", bytes.fromhex("2a02080a" "2a021007")),
            # negative int32 as a ten-byte varint, unknown enum value, the
            # largest unsigned values, present empty sub-messages.
            ("nusk.ColumnInfo", ser(schema.ColumnInfo(type=-1, collation=-2147483648, flag=4294967295))),
            ("nusk.IndexInfo", ser(schema.IndexInfo(index_type=7, parser_info=schema.ParserInfo()))),
            ("nusk.ShardManifestHeader", ser(schema.ShardManifestHeader(shard_id=2**64 - 1, epoch=2**63))),
            ("nusk.GetShardLocalCacheResponse",
             ser(meta.GetShardLocalCacheResponse(cache_infos=[meta.ShardLocalCacheInfo(
                 shard=schema.ShardManifestHeader(), sorvel_server_addrs=["", "a"])]))),
            ("nusk.WorkerNodeStatus", ser(meta.WorkerNodeStatus(cpu_usage=-0.5, memory_usage=1))),
        ]
        for full, data in cases:
            cls = self.classes[full]
            want = ser(cls.FromString(data))
            self.assertEqual(self.h.round_trip(full, data), "ok " + want.hex(), full)

    def test_invalid_utf8_is_refused_by_both(self):
        data = bytes.fromhex("2a0522030a01ff")
        meta = MODULES[2]
        with self.assertRaises(Exception):
            meta.AppendDeltaFragMetaRequest.FromString(data)
        reply = self.h.round_trip("nusk.AppendDeltaFragMetaRequest", data)
        self.assertEqual(
            reply, "err failed to decode Protobuf message: IndexSegment.seg_id: FragMeta.segs: "
            "AppendDeltaFragMetaRequest.frag_metas: invalid string value: data is not UTF-8 encoded")


if __name__ == "__main__":
    unittest.main()
