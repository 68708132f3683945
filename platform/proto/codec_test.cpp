#include "platform/proto/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/proto/hex.hpp"

namespace nusk::proto {
namespace {

std::string hex(std::string_view h) { return from_hex(h); }

enum class Color : int32_t { Red = 0, Green = 1 };

struct Inner {
  int32_t a = 0;
  std::string s;
  bool operator==(const Inner&) const = default;
  NUSK_PROTO_MESSAGE(Inner, NUSK_PROTO_FIELD(1, a, Int32), NUSK_PROTO_FIELD(2, s, String));
};

struct Outer {
  std::optional<Inner> one;
  std::vector<Inner> many;
  std::vector<int64_t> ids;
  std::vector<uint32_t> fixed;
  std::map<std::string, std::string> params;
  std::vector<std::string> names;
  std::string raw;
  uint64_t big = 0;
  std::map<std::string, Inner> by_name;
  bool operator==(const Outer&) const = default;
  NUSK_PROTO_MESSAGE(Outer, NUSK_PROTO_FIELD(1, one, Message), NUSK_PROTO_FIELD(2, many, Message),
                     NUSK_PROTO_FIELD(3, ids, Int64), NUSK_PROTO_FIELD(4, fixed, Fixed32),
                     NUSK_PROTO_MAP(5, params, String, String), NUSK_PROTO_FIELD(6, names, String),
                     NUSK_PROTO_FIELD(7, raw, Bytes), NUSK_PROTO_FIELD(20, big, UInt64),
                     NUSK_PROTO_MAP(21, by_name, String, Message));
};

struct Scalars {
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint32_t u32 = 0;
  int32_t s32 = 0;
  int64_t s64 = 0;
  bool b = false;
  Color color = Color::Red;
  uint32_t f32 = 0;
  uint64_t f64 = 0;
  int32_t sf32 = 0;
  int64_t sf64 = 0;
  float fl = 0;
  double db = 0;
  std::optional<int64_t> opt;
  bool operator==(const Scalars&) const = default;
  NUSK_PROTO_MESSAGE(Scalars, NUSK_PROTO_FIELD(1, i32, Int32), NUSK_PROTO_FIELD(2, i64, Int64),
                     NUSK_PROTO_FIELD(3, u32, UInt32), NUSK_PROTO_FIELD(4, s32, SInt32),
                     NUSK_PROTO_FIELD(5, s64, SInt64), NUSK_PROTO_FIELD(6, b, Bool),
                     NUSK_PROTO_FIELD(7, color, Enum), NUSK_PROTO_FIELD(8, f32, Fixed32),
                     NUSK_PROTO_FIELD(9, f64, Fixed64), NUSK_PROTO_FIELD(10, sf32, SFixed32),
                     NUSK_PROTO_FIELD(11, sf64, SFixed64), NUSK_PROTO_FIELD(12, fl, Float),
                     NUSK_PROTO_FIELD(13, db, Double), NUSK_PROTO_FIELD(14, opt, Int64));
};

struct Node {
  std::vector<Node> children;
  bool operator==(const Node&) const = default;
  NUSK_PROTO_MESSAGE(Node, NUSK_PROTO_FIELD(1, children, Message));
};

template <class M>
std::string error_of(std::string_view bytes) {
  auto r = decode<M>(bytes);
  if (r) return "ok";
  return r.error().message();
}

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

template <class M>
void expect_round_trip(const M& m, std::string_view want_hex) {
  std::string bytes = encode(m);
  EXPECT_EQ(to_hex(bytes), want_hex);
  EXPECT_EQ(encoded_len(m), bytes.size());
  auto back = decode<M>(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == m);
}

TEST(ProtoWire, VarintSizesMatchTheEncoding) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{16383}, uint64_t{16384},
                     (uint64_t{1} << 35) - 1, uint64_t{1} << 56, uint64_t{1} << 63,
                     std::numeric_limits<uint64_t>::max()}) {
    // Read where the input ends right after the varint, and with more than
    // the ten bytes a varint may take after it.
    uint8_t buf[16] = {};
    EXPECT_EQ(size_t(write_varint(buf, v) - buf), varint_size(v)) << v;
    for (const uint8_t* end : {buf + varint_size(v), buf + sizeof buf}) {
      const uint8_t* p = buf;
      uint64_t back = 0;
      ASSERT_TRUE(read_varint(p, end, back)) << v;
      EXPECT_EQ(back, v);
      EXPECT_EQ(p, buf + varint_size(v));
    }
  }
  // Eleven continuation bytes, and a varint cut off by the end of the input:
  // neither is read, however many bytes follow.
  uint8_t cont[16];
  std::fill(std::begin(cont), std::end(cont), uint8_t{0x80});
  for (size_t n : {size_t{3}, size_t{9}, size_t{10}, size_t{16}}) {
    const uint8_t* p = cont;
    uint64_t v = 0;
    EXPECT_FALSE(read_varint(p, cont + n, v)) << n;
    EXPECT_EQ(p, cont);
  }
}

TEST(ProtoCodec, ScalarEncodings) {
  struct Case {
    Scalars m;
    std::string_view hex;
  };
  Scalars neg;
  neg.i32 = -1;
  Scalars u32max;
  u32max.u32 = 0xFFFFFFFF;
  Scalars zz;
  zz.s32 = -1;
  zz.s64 = 1;
  Scalars zzmin;
  zzmin.s32 = std::numeric_limits<int32_t>::min();
  Scalars fixed;
  fixed.f32 = 1;
  fixed.sf64 = -2;
  Scalars floats;
  floats.fl = 1.5f;
  floats.db = -0.0;
  Scalars opt;
  opt.opt = 0;
  Scalars unknown_enum;
  unknown_enum.color = Color(7);
  Scalars b;
  b.b = true;
  const Case cases[] = {
      {Scalars{}, ""},
      {neg, "08 ff ff ff ff ff ff ff ff ff 01"},
      {u32max, "18 ff ff ff ff 0f"},
      {zz, "20 01 28 02"},
      {zzmin, "20 ff ff ff ff 0f"},
      {fixed, "45 01 00 00 00 59 fe ff ff ff ff ff ff ff"},
      {floats, "65 00 00 c0 3f 69 00 00 00 00 00 00 00 80"},
      {opt, "70 00"},
      {unknown_enum, "38 07"},
      {b, "30 01"},
  };
  for (const auto& c : cases) expect_round_trip(c.m, c.hex);
}

TEST(ProtoCodec, VarintValueRules) {
  // 32-bit fields keep the low 32 bits; bool is any non-zero value.
  auto m = decode<Scalars>(hex("08 85 80 80 80 10 30 02 18 85 80 80 80 10"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->i32, 5);
  EXPECT_EQ(m->u32, 5u);
  EXPECT_TRUE(m->b);
  EXPECT_EQ(to_hex(encode(*m)), "08 05 18 05 30 01");
  // The largest ten-byte varint, and the tenth byte carrying more than one bit.
  auto big = decode<Outer>(hex("a0 01 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(error_of<Outer>(hex("a0 01 ff ff ff ff ff ff ff ff ff 02")),
            std::string(kPrefix) + "Outer.big: invalid varint");
}

TEST(ProtoCodec, DecodeErrors) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string want;  // after the prefix
  };
  const Case cases[] = {
      {"tag 0", hex("00"), "invalid tag value: 0"},
      {"wire type 7 before tag 0", hex("07"), "invalid wire type value: 7"},
      {"wire type 6", hex("0e"), "invalid wire type value: 6"},
      {"key above 32 bits", hex("80 80 80 80 80 01"), "invalid key value: 34359738368"},
      {"cut-off key", hex("80"), "invalid varint"},
      {"cut-off value", hex("08 80"), "Scalars.i32: invalid varint"},
      {"eleven-byte varint", hex("08 ff ff ff ff ff ff ff ff ff ff 01"), "Scalars.i32: invalid varint"},
      {"varint as length-delimited", hex("0a 00"),
       "Scalars.i32: invalid wire type: LengthDelimited (expected Varint)"},
      {"fixed64 as varint", hex("48 00"), "Scalars.f64: invalid wire type: Varint (expected SixtyFourBit)"},
      {"fixed32 as start group", hex("43"),
       "Scalars.f32: invalid wire type: StartGroup (expected ThirtyTwoBit)"},
      {"double as end group", hex("6c"), "Scalars.db: invalid wire type: EndGroup (expected SixtyFourBit)"},
      {"int as thirty-two bit", hex("0d 00 00 00 00"),
       "Scalars.i32: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"bool as sixty-four bit", hex("31 00 00 00 00 00 00 00 00"),
       "Scalars.b: invalid wire type: SixtyFourBit (expected Varint)"},
      {"short double", hex("69 00 00 00"), "Scalars.db: buffer underflow"},
      {"short fixed32", hex("45 00"), "Scalars.f32: buffer underflow"},
      {"unknown length past the end", hex("f2 01 05 00"), "buffer underflow"},
      {"unknown fixed64 past the end", hex("f1 01 00"), "buffer underflow"},
      {"lone end group", hex("fc 01"), "unexpected end group tag"},
      {"end group of another tag", hex("fb 01 84 02"), "unexpected end group tag"},
      {"unterminated group", hex("fb 01 08 01"), "invalid varint"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Scalars>(c.bytes), std::string(kPrefix) + c.want) << c.name;
  }
}

TEST(ProtoCodec, NestedMessageBounds) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      // The inner string fits the buffer but runs past the nested length.
      {"field past nested length", hex("0a 02 12 03 61 62 63"), "Outer.one: delimited length exceeded"},
      // The inner string runs past the whole buffer.
      {"field past buffer", hex("0a 02 12 09 61"), "Inner.s: Outer.one: buffer underflow"},
      {"nested length past buffer", hex("0a 05 08 01"), "Outer.one: buffer underflow"},
      {"nested key failure names only the parent", hex("0a 01 00"), "Outer.one: invalid tag value: 0"},
      {"nested skip failure names only the parent", hex("0a 02 1a 05"), "Outer.one: buffer underflow"},
      {"nested message not length-delimited", hex("08 01"),
       "Outer.one: invalid wire type: Varint (expected LengthDelimited)"},
      {"bad utf-8 in repeated element", hex("12 03 12 01 ff"),
       "Inner.s: Outer.many: invalid string value: data is not UTF-8 encoded"},
      {"packed past its length", hex("1a 01 ac 02"), "Outer.ids: delimited length exceeded"},
      {"packed length past buffer", hex("1a 05 01"), "Outer.ids: buffer underflow"},
      {"packed cut-off varint", hex("1a 01 80"), "Outer.ids: invalid varint"},
      {"repeated int as fixed64", hex("19 00 00 00 00 00 00 00 00"),
       "Outer.ids: invalid wire type: SixtyFourBit (expected Varint)"},
      {"map entry not length-delimited", hex("28 01"),
       "Outer.params: invalid wire type: Varint (expected LengthDelimited)"},
      {"map key not a text", hex("2a 02 08 01"),
       "Outer.params: invalid wire type: Varint (expected LengthDelimited)"},
      {"map value not utf-8", hex("2a 03 12 01 c0"),
       "Outer.params: invalid string value: data is not UTF-8 encoded"},
      {"map message value", hex("aa 01 04 12 02 08 80"), "Inner.a: Outer.by_name: invalid varint"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Outer>(c.bytes), std::string(kPrefix) + c.want) << c.name;
  }
}

TEST(ProtoCodec, RepeatedMessageReservationCountsElementsAfterThisOne) {
  // Three elements: reserved once, exactly.
  auto three = decode<Outer>(hex("12 02 08 01 12 02 08 02 1a 01 05 12 02 08 03"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->many.size(), 3u);
  EXPECT_EQ(three->many.capacity(), 3u);

  // One element whose contents, read from its length prefix on, look like
  // thousands of keys of the field: a fixed64 and a 3-byte varint of its own
  // unknown/known fields realign such a scan onto the "12 00" pairs.
  std::string content = hex("19 00 00 00 00 00 00 00 00 08 81 01");
  for (int i = 0; i < 4095; ++i) content += hex("12 00");
  ASSERT_EQ(content.size() % 8, 2u);
  uint8_t len[10];
  std::string one =
      hex("12") + std::string(reinterpret_cast<char*>(len), size_t(write_varint(len, content.size()) - len)) +
      content;
  auto r = decode<Outer>(one);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->many.size(), 1u);
  EXPECT_LE(r->many.capacity(), 2u);
}

// Grants up to a limit and records what was taken.
struct CountingBudget : DecodeBudget {
  size_t limit;
  size_t taken = 0;
  explicit CountingBudget(size_t l) : limit(l) {}
  bool take(size_t n) override {
    if (taken + n > limit) return false;
    taken += n;
    return true;
  }
};

TEST(ProtoCodec, DecodeBudgetBoundsWhatTheDecodeAllocates) {
  // 100k empty elements: the reservation alone is over the budget and is
  // refused before it is made.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += hex("12 00");
  struct Case {
    std::string_view name;
    std::string bytes;
    size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"repeated messages over budget", many, 1 << 20, false},
      {"repeated messages within budget", many, 100000 * sizeof(Inner), true},
      {"long string over budget", hex("3a 80 80 04") + std::string(65536, 'x'), 1024, false},
      {"packed ids over budget", hex("1a 80 80 04") + std::string(65536, '\x01'), 65536, false},
      {"small message", hex("12 02 08 01 32 01 61"), 1024, true},
  };
  for (const auto& c : cases) {
    CountingBudget budget(c.limit);
    Outer m;
    DecodeFailure f;
    bool ok = merge_raw(m, c.bytes, &f, &budget);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_LE(budget.taken, c.limit) << c.name;
    if (!c.ok) {
      EXPECT_EQ(f.reason, Reason::MemoryBudget) << c.name;
      EXPECT_TRUE(f.text().ends_with("decoded message exceeds the memory budget")) << c.name;
    }
  }
}

TEST(ProtoCodec, MergeRules) {
  // Optional message twice: merged. Repeated message: appended. Ids packed,
  // then unpacked, then packed again: all in wire order. Unknown fields of
  // every wire type around them are skipped.
  std::string bytes =
      hex("0a 02 08 0a"                          // one { a: 10 }
          "f0 01 05"                             // unknown varint
          "0a 03 12 01 78"                       // one { s: "x" }
          "12 02 08 01"                          // many[0]
          "f9 01 00 00 00 00 00 00 00 00"        // unknown fixed64
          "12 00"                                // many[1] {}
          "1a 02 01 02"                          // ids packed 1, 2
          "18 03"                                // ids unpacked 3
          "fb 01 08 01 fb 02 0a 00 fc 02 fc 01"  // unknown group with a nested group
          "1a 01 04"                             // ids packed 4
          "f5 01 00 00 00 00"                    // unknown fixed32
          "f2 01 02 00 00"                       // unknown length-delimited
          "25 05 00 00 00"                       // fixed unpacked
          "22 04 06 00 00 00"                    // fixed packed
          "32 00 32 01 79");                     // names "", "y"
  auto m = decode<Outer>(bytes);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->one);
  EXPECT_EQ(m->one->a, 10);
  EXPECT_EQ(m->one->s, "x");
  ASSERT_EQ(m->many.size(), 2u);
  EXPECT_EQ(m->many[0].a, 1);
  EXPECT_EQ(m->ids, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(m->fixed, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(m->names, (std::vector<std::string>{"", "y"}));
  // Re-encoded: optional written, repeated scalars packed, empty texts kept
  // in repeated fields.
  EXPECT_EQ(to_hex(encode(*m)),
            "0a 05 08 0a 12 01 78 12 02 08 01 12 00 1a 04 01 02 03 04 22 08 05 00 00 00 06 00 00 00 32 00 32 "
            "01 79");
  // A present message with only defaults is written as key and zero length.
  Outer empty_one;
  empty_one.one.emplace();
  expect_round_trip(empty_one, "0a 00");

  // A text given again replaces the one before, whether either fits in the
  // string's inline room or not; so does one merged into a kept message.
  const std::string longer(40, 'l');
  std::string texts = "3a 28" + to_hex(longer) + " 3a 03 61 62 63 3a 14" + to_hex(std::string(20, 'm'));
  auto t = decode<Outer>(hex(texts));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->raw, std::string(20, 'm'));
  ASSERT_TRUE(merge(*t, hex("3a 02 78 79")));
  EXPECT_EQ(t->raw, "xy");
}

TEST(ProtoCodec, EncodesMessagesWithManyNestedSizes) {
  // More nested messages than the per-thread room for their sizes starts
  // with, and than it keeps after an encode; each encode after it is right.
  for (size_t n : {size_t{3}, size_t{300}, size_t{70'000}, size_t{2}}) {
    Outer m;
    for (size_t i = 0; i < n; ++i) m.many.push_back(Inner{int32_t(i), i % 7 == 0 ? "seven" : ""});
    m.one = Inner{1, "one"};
    std::string bytes = encode(m);
    EXPECT_EQ(bytes.size(), encoded_len(m)) << n;
    auto back = decode<Outer>(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == m) << n;
  }
}

TEST(ProtoCodec, Maps) {
  Outer m;
  m.params = {{"", "v"}, {"k", ""}, {"x", "y"}};
  m.by_name["n"] = Inner{};
  // Empty keys and values are left out of their entries; a message value is
  // always written.
  expect_round_trip(m, "2a 03 12 01 76 2a 03 0a 01 6b 2a 06 0a 01 78 12 01 79 aa 01 05 0a 01 6e 12 00");
  // A repeated key replaces the value; a missing key or value reads empty.
  auto back = decode<Outer>(hex("2a 06 0a 01 6b 12 01 31 2a 06 0a 01 6b 12 01 32 2a 00 2a 03 0a 01 7a"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->params, (std::map<std::string, std::string>{{"", ""}, {"k", "2"}, {"z", ""}}));
}

TEST(ProtoCodec, RecursionLimit) {
  auto nested = [](int levels) {
    std::string body;
    for (int i = 0; i < levels; ++i) {
      std::string outer = "\x0a";
      uint8_t len[10];
      outer.append(reinterpret_cast<char*>(len), size_t(write_varint(len, body.size()) - len));
      body = outer + body;
    }
    return body;
  };
  EXPECT_TRUE(decode<Node>(nested(100)));
  std::string err = error_of<Node>(nested(101));
  EXPECT_TRUE(err.ends_with("Node.children: recursion limit reached")) << err;
  EXPECT_TRUE(err.starts_with(std::string(kPrefix) + "Node.children: Node.children: "));

  // Skipped groups count too: 100 nested empty groups pass, 101 fail.
  auto groups = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "\x1b";  // start group, tag 3
    for (int i = 0; i < levels; ++i) s += "\x1c";  // end group, tag 3
    return s;
  };
  EXPECT_EQ(error_of<Inner>(groups(100)), "ok");
  EXPECT_EQ(error_of<Inner>(groups(101)), std::string(kPrefix) + "recursion limit reached");
}

TEST(ProtoCodec, Utf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain ascii text longer than eight bytes", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xc0\x80", false},                             // overlong NUL
      {"\xe0\x80\xaf", false},                         // overlong
      {"\xed\xa0\x80", false},                         // surrogate
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xe2\x82", false},                             // cut off
      {"abcdefgh\x80", false},                         // stray continuation
      {"\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.bytes;
    Inner text{0, c.bytes};
    std::string wire = encode(text);
    EXPECT_EQ(decode<Inner>(wire).has_value(), c.valid);
    // Byte strings take any octets.
    Outer raw;
    raw.raw = c.bytes;
    EXPECT_TRUE(decode<Outer>(encode(raw)));
  }
}

TEST(ProtoCodec, EncodeAppendsAndFieldTableIsIntrospectable) {
  Inner m{3, "z"};
  std::string out = "hdr";
  encode(m, out);
  EXPECT_EQ(out, "hdr" + hex("08 03 12 01 7a"));

  std::vector<std::string> seen;
  for_each_field<Outer>([&](const auto& f) {
    seen.push_back(std::string(f.name) + ":" + std::to_string(f.tag) + ":" + std::string(kind_name(f.kind)));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"one:1:message", "many:2:message", "ids:3:int64",
                                            "fixed:4:fixed32", "params:5:map", "names:6:string",
                                            "raw:7:bytes", "big:20:uint64", "by_name:21:map"}));
  EXPECT_EQ(Outer::proto_name, "Outer");
  Outer o;
  o.big = 9;
  for_each_field<Outer>([&](const auto& f) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Type, uint64_t>) {
      EXPECT_EQ(f.get(o), 9u);
    }
  });
}

}  // namespace
}  // namespace nusk::proto
