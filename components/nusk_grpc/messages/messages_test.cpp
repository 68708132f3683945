/*
 * Pins the wire format of the meta, worker, reader and schema messages against bytes written out
 * by hand. The two encoding tests pass each sample through encoded(), which checks the length and
 * the round trip before handing back hex to compare. The decoding tests start from hex instead:
 * FieldRules inspects the decoded members, while ErrorPaths compares whole error texts obtained
 * through error_of(). The last test covers value copying and equality. The tests share no state,
 * so they can run in any order.
 */
#include "components/nusk_grpc/messages/messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "platform/proto/hex.hpp"

namespace nusk::grpc {
namespace {

using proto::decode;
using proto::encode;
using proto::encoded_len;

// Turns the spaced hex of the cases into raw bytes. The result is a temporary that lives until the
// end of the full expression, which is long enough for the decode call it is passed to.
std::string hex(std::string_view h) { return proto::from_hex(h); }
using proto::to_hex;

// The template argument must be given explicitly, because nothing in the byte string tells which
// message it holds.
template <class M>
std::string error_of(std::string_view bytes) {
  auto r = decode<M>(bytes);
  // A decode that succeeds yields "ok", so an error case that is wrongly accepted shows up as a
  // text mismatch instead of reading an error that is not there.
  return r ? "ok" : r.error().message();
}

// Encodes, checks the exact length, and checks that decoding gives the
// message back (where the message is one that can be decoded back exactly).
template <class M>
std::string encoded(const M& m) {
  std::string bytes = encode(m);
  // encoded_len is computed separately from the bytes, so the two can drift apart. EXPECT is used
  // because ASSERT needs a function that returns void.
  EXPECT_EQ(encoded_len(m), bytes.size()) << M::proto_name;
  auto back = decode<M>(bytes);
  // The && keeps a failed decode from being dereferenced. Equality also covers presence, so an
  // optional message that was present but empty must come back present.
  EXPECT_TRUE(back && *back == m) << M::proto_name;
  // The hex is returned even if a check above failed, so the case still reports its own byte
  // difference.
  return to_hex(bytes);
}

// Covers replies and a few requests. Keys in the expected bytes are tag * 8 + wire type: 08 is tag
// 1 as a varint, 12 is tag 2 with a length.
TEST(ReplyEncoding, ByteVectors) {
  struct Case {
    std::string_view name;
    // std::function hides the message type, which lets cases for different messages sit in one
    // array.
    std::function<std::string()> encode;
    // Must match the to_hex format exactly: lower-case pairs with single spaces, and an empty text
    // for a message that writes nothing.
    std::string_view want;
  };
  const std::string minus_one = "08 ff ff ff ff ff ff ff ff ff 01";
  const Case cases[] = {
      {"append ok", [] { return encoded(AppendFragMetaResponse{}); }, ""},
      {"append 14", [] { return encoded(AppendFragMetaResponse{14}); }, "08 0e"},
      {"compaction 14", [] { return encoded(FinishCompactFragResponse{14}); }, "08 0e"},
      {"drop -1 x",
       [] {
         // A negative int32 is sign-extended to 64 bits before it becomes a varint, hence ten
         // bytes for -1. The text follows as 12 01 78: tag 2, length 1, "x".
         return encoded(DropIndexResponse{-1, "x"});
       },
       "08 ff ff ff ff ff ff ff ff ff 01 12 01 78"},
      {"create -1 x",
       [] {
         // The empty third member writes nothing, so the bytes equal those of the drop reply
         // above.
         return encoded(CreateIndexResponse{-1, "x", ""});
       },
       "08 ff ff ff ff ff ff ff ff ff 01 12 01 78"},
      {"finish import",
       [] {
         return encoded(FinishImportResponse{3, "e"});
       },
       "08 03 12 01 65"},
      {"heartbeat to_remove",
       [] {
         WorkerNodeHeartbeatResponse r;
         // Repeated numbers are packed under one key: 1a, length 3, then 01 and ac 02. 300 is 2 *
         // 128 + 44, so the low byte is 44 + 128 = ac and the next is 02.
         r.to_remove = {1, 300};
         return encoded(r);
       },
       "1a 03 01 ac 02"},
      {"heartbeat status 1",
       [] {
         // Empty vectors leave no trace, not even a key with length zero.
         return encoded(WorkerNodeHeartbeatResponse{1, {}, {}});
       },
       "08 01"},
      {"reader stale 7",
       [] {
         ReaderNodeHeartbeatResponse r;
         r.stale_shards.push_back(ShardManifestHeader{.shard_id = 7});
         return encoded(r);
       },
       "22 02 08 07"},
      {"local cache info",
       [] {
         GetShardLocalCacheResponse r;
         // The shard is present with defaults and gives 0a 00. The empty address is an element of
         // a list, so it is kept as 12 00. With 12 01 61 the body is 2 + 2 + 3 = 7 bytes.
         r.cache_infos.push_back({ShardManifestHeader{}, {"", "a"}});
         return encoded(r);
       },
       "12 07 0a 00 12 00 12 01 61"},
      {"local cache info without shard",
       [] {
         GetShardLocalCacheResponse r;
         // Without a shard the element body is empty, but the element itself is still written;
         // compare the 0a 00 in the case above.
         r.cache_infos.push_back({std::nullopt, {}});
         return encoded(r);
       },
       "12 00"},
      {"storage prefix refused",
       [] {
         return encoded(GetImportStoragePrefixResponse{2, "m", 0, ""});
       },
       "08 02 12 01 6d"},
      {"storage prefix",
       [] {
         // Status 0 and the empty message are left out, so the bytes begin at tag 3, the job id.
         return encoded(GetImportStoragePrefixResponse{0, "", 300, "s3://b"});
       },
       "18 ac 02 22 06 73 33 3a 2f 2f 62"},
      {"manifest of three default fragments",
       [] {
         DebugGetShardManifestResponse r;
         // Each default fragment still costs 12 00; dropping them would lose the element count.
         r.frag_metas.resize(3);
         r.shard_id = 5;
         r.seq = 2;
         return encoded(r);
       },
       "12 00 12 00 12 00 18 05 20 02"},
      {"to_add element with defaults",
       [] {
         WorkerNodeHeartbeatResponse r;
         r.to_add.emplace_back();
         return encoded(r);
       },
       "12 00"},
      {"add shard without cdc file",
       [] {
         AddShardRequest a;
         a.shard = ShardManifestHeader{.shard_id = 1};
         a.s3_location = S3Location{"b", ""};
         // Present but empty, so it appears as 32 00, while the unset cdc file adds nothing.
         a.frag_upload_location = S3Location{};
         return encoded(a);
       },
       "0a 02 08 01 2a 03 0a 01 62 32 00"},
      {"warmup without fragments",
       [] {
         reader::WarmupShardRequest w;
         // Presence alone is encoded here: the empty shard gives 0a 00 and the empty table_info
         // gives 1a 00.
         w.shard = ShardManifestHeader{};
         w.table_info = TableInfo{};
         w.s3_bucket = "b";
         return encoded(w);
       },
       "0a 00 1a 00 22 01 62"},
  };
  // The case name is printed on a mismatch, since all cases fail at this one line.
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
  (void)minus_one;
}

// Covers the shared schema types on their own, so a failure here points at the nested type and not
// at a request that contains it.
TEST(SchemaEncoding, ByteVectors) {
  struct Case {
    std::string_view name;
    std::function<std::string()> encode;
    std::string_view want;
  };
  const Case cases[] = {
      {"default header", [] { return encoded(ShardManifestHeader{}); }, ""},
      {"key range end a",
       [] {
         return encoded(KeyRange{"", "a"});
       },
       "12 01 61"},
      {"column type -1",
       [] {
         ColumnInfo c;
         c.type = -1;
         return encoded(c);
       },
       "18 ff ff ff ff ff ff ff ff ff 01"},
      {"column flag max",
       [] {
         ColumnInfo c;
         // An unsigned 32-bit maximum needs five bytes: four groups of seven bits and a last one
         // of four bits, 0f. It is not sign-extended like the -1 above.
         c.flag = 0xFFFFFFFF;
         return encoded(c);
       },
       "38 ff ff ff ff 0f"},
      {"column elems and default value",
       [] {
         ColumnInfo c;
         c.elems = {"", "e"};
         // The explicit length is needed because the first octet is zero and would otherwise end
         // the literal.
         c.default_val = std::string("\x00\xff", 2);
         c.is_primary_key = true;
         return encoded(c);
       },
       "42 00 42 01 65 4a 02 00 ff 50 01"},
      {"fragment property absent",
       [] {
         FragMeta f;
         f.frag_path = "p";
         return encoded(f);
       },
       "12 01 70"},
      {"fragment property present with defaults",
       [] {
         FragMeta f;
         // emplace() makes the property present without setting anything, which gives 2a 00; the
         // case before it leaves the property absent and gets no key at all.
         f.property.emplace();
         return encoded(f);
       },
       "2a 00"},
      {"empty segment still written",
       [] {
         FragMeta f;
         f.segs.emplace_back();
         f.segs.push_back({"s", "d"});
         return encoded(f);
       },
       "22 00 22 06 0a 01 73 12 01 64"},
      {"index info",
       [] {
         IndexInfo i;
         i.table_id = 1;
         i.index_type = IndexType::FullText;
         i.parser_info.emplace();
         // A map entry is written as a nested message with the key at tag 1 and the value at tag
         // 2: 0a 01 6b, 12 01 76, six bytes in all.
         i.other_params = {{"k", "v"}};
         return encoded(i);
       },
       "08 01 20 01 3a 00 42 06 0a 01 6b 12 01 76"},
      {"parser params",
       [] {
         ParserInfo p;
         p.parser_type = ParserType::OtherParser;
         // The empty value is left out of the entry, so its body is only the three bytes of the
         // key.
         p.parser_params = {{"a", ""}};
         return encoded(p);
       },
       "08 02 12 03 0a 01 61"},
      {"unsigned maxima",
       [] {
         ShardManifestHeader h;
         // The largest uint64 has the same ten varint bytes as a signed -1; only the declared
         // field kind tells them apart.
         h.shard_id = h.epoch = h.seq = std::numeric_limits<uint64_t>::max();
         return encoded(h);
       },
       "08 ff ff ff ff ff ff ff ff ff 01 20 ff ff ff ff ff ff ff ff ff 01 28 ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

// Each block feeds bytes that encode() would not produce itself or that need a merging or skipping
// rule. ASSERT guards each result before it is dereferenced.
TEST(RequestDecoding, FieldRules) {
  // property twice merges; two segments stay in wire order.
  auto f = decode<FragMeta>(hex("2a 02 08 0a 22 03 0a 01 61 2a 02 10 07 22 03 0a 01 62"));
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->property);
  // The size comes from the first property record and the count from the second, so the later
  // record does not reset members it does not mention.
  EXPECT_EQ(f->property->size, 10u);
  EXPECT_EQ(f->property->count, 7u);
  ASSERT_EQ(f->segs.size(), 2u);
  EXPECT_EQ(f->segs[0].seg_id, "a");
  EXPECT_EQ(f->segs[1].seg_id, "b");
  EXPECT_EQ(f->property_size().value(), 10u);
  // With no property the accessor reports nothing instead of a zero, so callers can tell unknown
  // from 0.
  EXPECT_FALSE(FragMeta{}.property_count());

  // A type varint of 2^32 + 5 reads 5; has_deleted_set 2 reads true and
  // writes 1.
  auto c = decode<ColumnInfo>(hex("18 85 80 80 80 10"));
  ASSERT_TRUE(c);
  // The fifth byte 10 contributes 16 * 2^28 = 2^32, which is cut off when the value is narrowed to
  // 32 bits.
  EXPECT_EQ(c->type, 5);
  auto d = decode<FragMeta>(hex("18 02"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->has_deleted_set);
  EXPECT_EQ(to_hex(encode(*d)), "18 01");

  // Unknown tag 9 inside a key range is skipped.
  auto k = decode<KeyRange>(hex("0a 01 61 48 05 12 01 62"));
  // 48 is 9 * 8 + 0, an unknown varint field; its value 05 has to be consumed too, or it would be
  // taken for the next key.
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (KeyRange{"a", "b"}));

  // parser_info twice: type from the first, parameter from the second.
  auto i = decode<IndexInfo>(hex("3a 02 08 01 3a 08 12 06 0a 01 6b 12 01 76"));
  ASSERT_TRUE(i);
  ASSERT_TRUE(i->parser_info);
  EXPECT_EQ(i->parser_info->parser_type, ParserType::DefaultParser);
  EXPECT_EQ(i->parser_info->parser_params.at("k"), "v");

  // An index type that names no member keeps its number through a round trip.
  auto t = decode<IndexInfo>(hex("20 07"));
  ASSERT_TRUE(t);
  EXPECT_EQ(int32_t(t->index_type), 7);
  EXPECT_EQ(to_hex(encode(*t)), "20 07");

  // Id lists: packed and unpacked in any mix, in wire order.
  auto r = decode<ReaderNodeHeartbeatRequest>(hex("22 02 01 02 20 03"));
  ASSERT_TRUE(r);
  // 22 02 01 02 is a packed run of two ids and 20 03 a single unpacked one; both append to the
  // same list.
  EXPECT_EQ(r->cached_shard_ids, (std::vector<uint64_t>{1, 2, 3}));
  auto g = decode<GetImportStoragePrefixRequest>(hex("18 05 1a 02 06 07"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->index_ids, (std::vector<int64_t>{5, 6, 7}));

  // limit -1 as the ten-byte varint is a signed value.
  auto l = decode<GetShardLocalCacheRequest>(hex("20 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->limit, -1);

  // Unused tags of the status messages are skipped.
  auto h =
      decode<WorkerNodeHeartbeatRequest>(hex("1a 09 18 01 22 01 78 28 07 30 01 2a 07 08 01 1a 01 78 22 00"));
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_EQ(h->shards.size(), 1u);
  EXPECT_EQ(h->shards[0].shard_id, 7u);
  EXPECT_EQ(h->shards[0].epoch, 1u);
  ASSERT_EQ(h->import_writes.size(), 1u);
  // The trailing 22 00 sends an empty prefix explicitly, which reads the same as leaving the field
  // out.
  EXPECT_EQ(h->import_writes[0].file_prefix, "");
  EXPECT_EQ(h->import_writes[0].table_id, 1);

  // A missing optional message stays absent; an empty reply reads defaults.
  auto fc = decode<FinishCompactFragRequest>(hex("0a 01 61 18 01"));
  ASSERT_TRUE(fc);
  EXPECT_FALSE(fc->shard);
  auto w = decode<reader::WarmupShardResponse>("");
  // Zero bytes are a valid message, since no field is required.
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, reader::WarmupShardResponse{});
  auto a = decode<AddShardResponse>(hex("08 05 f8 01 01"));
  ASSERT_TRUE(a);
  // The key f8 01 is 120 + 128 = 248, which is tag 31 as a varint, so skipping must also work for
  // keys longer than one byte.
  EXPECT_EQ(a->status, 5);

  // Byte strings take octets that are not UTF-8.
  auto p = decode<FragProperty>(hex("1a 01 ff 22 01 ff 2a 01 ff"));
  ASSERT_TRUE(p);
  // The same octet in a field of string kind is an error, as the next test shows.
  EXPECT_EQ(p->max_handle, "\xff");
}

// An error text lists the failing field first and then each enclosing field outwards, ending with
// the cause. A bad key at the top level has no field to name, so only the cause follows the
// prefix.
TEST(RequestDecoding, ErrorPaths) {
  const std::string prefix = "failed to decode Protobuf message: ";
  const std::string utf8 = "invalid string value: data is not UTF-8 encoded";
  struct Case {
    std::string_view name;
    std::function<std::string()> decode;
    // Owns its text, unlike the views in the encoding tests, because many expectations are joined
    // from a path and utf8 and a view of that temporary would dangle.
    std::string want;
  };
  // Two length errors differ: 1a 01 0a 02 61 62 has enough bytes but its inner string runs past
  // the declared length 1, while 12 04 0a 01 declares more than the buffer holds. In 1a 02 28 80
  // the last byte promises another varint byte that never comes.
  const Case cases[] = {
      {"segment id in a delta append",
       [] { return error_of<AppendDeltaFragMetaRequest>(hex("2a 05 22 03 0a 01 ff")); },
       "IndexSegment.seg_id: FragMeta.segs: AppendDeltaFragMetaRequest.frag_metas: " + utf8},
      {"del suffix in a base append",
       [] { return error_of<AppendBaseFragMetaRequest>(hex("1a 05 22 03 12 01 ff")); },
       "IndexSegment.del_suffix: FragMeta.segs: AppendBaseFragMetaRequest.frag_metas: " + utf8},
      {"frag path", [] { return error_of<FragMeta>(hex("12 01 ff")); }, "FragMeta.frag_path: " + utf8},
      {"column name in a create index",
       [] { return error_of<CreateIndexRequest>(hex("12 05 2a 03 12 01 ff")); },
       "ColumnInfo.column_name: TableInfo.columns: CreateIndexRequest.table_info: " + utf8},
      {"column element in an index", [] { return error_of<CreateIndexRequest>(hex("0a 05 2a 03 42 01 ff")); },
       "ColumnInfo.elems: IndexInfo.columns: CreateIndexRequest.index_info: " + utf8},
      {"shard status in a heartbeat", [] { return error_of<WorkerNodeHeartbeatRequest>(hex("1a 02 28 80")); },
       "WorkerNodeShardStatus.shard_id: WorkerNodeHeartbeatRequest.shards: invalid varint"},
      {"compaction report in a heartbeat",
       [] { return error_of<WorkerNodeHeartbeatRequest>(hex("22 09 0a 07 3a 05 22 03 0a 01 ff")); },
       "IndexSegment.seg_id: FragMeta.segs: CompactFragRequest.input_frags: WorkerNodeCompactionStatus.req: "
       "WorkerNodeHeartbeatRequest.compactions: " +
           utf8},
      {"compaction shard sent as varint", [] { return error_of<FinishCompactFragRequest>(hex("10 01")); },
       "FinishCompactFragRequest.shard: invalid wire type: Varint (expected LengthDelimited)"},
      {"key range overrunning its length",
       [] { return error_of<DebugGetShardManifestRequest>(hex("1a 01 0a 02 61 62")); },
       "DebugGetShardManifestRequest.key_range: delimited length exceeded"},
      {"key range past the buffer",
       [] { return error_of<FinishImportPartitionUploadRequest>(hex("12 04 0a 01")); },
       "FinishImportPartitionUploadRequest.key_range: buffer underflow"},
      {"key inside a nested message", [] { return error_of<GetShardLocalCacheRequest>(hex("1a 01 00")); },
       "GetShardLocalCacheRequest.key_ranges: invalid tag value: 0"},
      {"cpu usage cut off", [] { return error_of<ReaderNodeHeartbeatRequest>(hex("12 03 09 00 00")); },
       "ReaderNodeStatus.cpu_usage: ReaderNodeHeartbeatRequest.status: buffer underflow"},
      {"index id as fixed32", [] { return error_of<DropIndexRequest>(hex("15 00 00 00 00")); },
       "DropIndexRequest.index_id: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"parser param key", [] { return error_of<IndexInfo>(hex("3a 05 12 03 0a 01 ff")); },
       "ParserInfo.parser_params: IndexInfo.parser_info: " + utf8},
      {"reader reply text", [] { return error_of<reader::WarmupShardResponse>(hex("12 01 c3")); },
       "WarmupShardResponse.error_message: " + utf8},
      {"top-level key", [] { return error_of<FinishImportIndexUploadRequest>(hex("07")); },
       "invalid wire type value: 7"},
      {"packed ids past their length",
       [] { return error_of<ReaderNodeHeartbeatRequest>(hex("22 01 ac 02")); },
       "ReaderNodeHeartbeatRequest.cached_shard_ids: delimited length exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(), prefix + c.want) << c.name;
}

// The original is edited after the copy in a vector element and inside an optional, the places
// where shared storage would show.
TEST(Messages, DeepCopyKeepsPresence) {
  IndexInfo i;
  i.columns.push_back({.column_id = 1, .column_name = "c"});
  i.parser_info = ParserInfo{ParserType::DefaultParser, {{"a", "b"}}};
  i.other_params["x"] = "y";
  IndexInfo copy = i;
  i.columns[0].column_name = "changed";
  i.parser_info->parser_params.clear();
  EXPECT_EQ(copy.columns[0].column_name, "c");
  EXPECT_EQ(copy.parser_info->parser_params.at("a"), "b");
  FragMeta with;
  with.property.emplace();
  // A property that is present with defaults must not compare equal to an absent one, or the
  // round-trip check in encoded() could not notice lost presence.
  EXPECT_NE(with, FragMeta{});
}

}  // namespace
}  // namespace nusk::grpc
