/*
 * Checks a JSON reader and writer against sample records, fixed texts and generated ones. The
 * sample structs are bound to JSON through Record specialisations, and most tests pass text
 * through from_json or a value through to_json, then compare values, output text or error
 * messages. Where the reader has a quick path and a general one, the same content is sent down
 * both and the answers must agree, including the place where reading stopped or failed. Generated
 * input comes from fixed seeds, and the tests share no mutable state, so each can run alone and
 * repeats exactly.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

namespace json = nusk::json;

// Smallest nested record: Doc holds a list of these, so errors and positional arrays can be tried
// one level down.
struct Seg {
  std::string id;
  std::string suffix;
  // Defaulted, so a field added later joins the comparison without further work; the other sample
  // structs rely on the same thing.
  bool operator==(const Seg&) const = default;
};

// Carries a byte string next to a plain number. The two are independent: size is not tied to the
// length of handle, and some tests keep size at 1 whatever handle holds.
struct Prop {
  uint64_t size = 0;
  std::string handle;  // bytes
  bool operator==(const Prop&) const = default;
};

struct Doc {
  uint64_t version = 0;
  std::string path;
  bool flag = false;
  std::vector<Seg> segs;
  // The one field of Doc that may be left out of an object. A missing key and an explicit null
  // both leave it empty, and an empty one is written as null.
  std::optional<Prop> prop;
  bool operator==(const Doc&) const = default;
};

// Gathers the integer widths, a double, a byte vector, a map and a pair in one record, so a single
// round trip covers them together.
struct Nums {
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double f = 0;
  std::vector<uint8_t> bytes;
  std::map<std::string, std::string> params;
  std::pair<uint64_t, uint64_t> pair;
  bool operator==(const Nums&) const = default;
};

// Has a single field, which makes it the shortest wrapper for string tests and brings out the
// singular wording "with 1 element" in length errors.
struct One {
  std::string name;
  bool operator==(const One&) const = default;
};

}  // namespace

// The specialisations stand between two anonymous namespace blocks because C++ allows them only in
// a namespace that encloses nusk::json, while the structs they describe are local to this file.
// They must also come before the first use that would instantiate Record for the same type.
template <>
struct nusk::json::Record<Seg> {
  // This text ends up in messages, as in "expected struct Seg with 2 elements", so changing it
  // changes what the error tests must expect.
  static constexpr std::string_view name = "Seg";
  // The order here is part of the format: it is the order in which keys are written and the order
  // in which a positional array is read, so ["s","d"] gives id "s" and suffix "d".
  static constexpr auto fields() { return std::tuple{field("id", &Seg::id), field("suffix", &Seg::suffix)}; }
};
template <>
struct nusk::json::Record<Prop> {
  static constexpr std::string_view name = "Prop";
  static constexpr auto fields() {
    // The Bytes tag makes a std::string travel as an array of numbers, so the bytes 0x74 0x00 0xff
    // become [116,0,255]. A std::string without the tag, such as One::name, is a JSON string
    // instead.
    return std::tuple{field("size", &Prop::size), field<Bytes>("handle", &Prop::handle)};
  }
};
template <>
struct nusk::json::Record<Doc> {
  static constexpr std::string_view name = "Doc";
  static constexpr auto fields() {
    // When several required fields are missing, the error names the first one in this order:
    // {"version":1} lacks path, flag and segs, and path is reported.
    return std::tuple{field("version", &Doc::version), field("path", &Doc::path), field("flag", &Doc::flag),
                      field("segs", &Doc::segs), field("prop", &Doc::prop)};
  }
};
template <>
struct nusk::json::Record<Nums> {
  static constexpr std::string_view name = "Nums";
  static constexpr auto fields() {
    // Only plain field calls are needed here: a byte vector is already an array of numbers, the
    // map becomes an object and the pair a two-element array.
    return std::tuple{field("i32", &Nums::i32),       field("u32", &Nums::u32),  field("i64", &Nums::i64),
                      field("u64", &Nums::u64),       field("f", &Nums::f),      field("bytes", &Nums::bytes),
                      field("params", &Nums::params), field("pair", &Nums::pair)};
  }
};
template <>
struct nusk::json::Record<One> {
  static constexpr std::string_view name = "One";
  static constexpr auto fields() { return std::tuple{field("name", &One::name)}; }
};

namespace {

// Turns the outcome of a read into one string so that tests can compare it directly. A read that
// succeeds gives "<ok>", which matches no error message, so an unexpected success shows up as a
// plain mismatch.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}

// Three texts of very different shape must give the same Doc: compact with keys in order, shuffled
// with blanks and unknown keys, and positional arrays in place of objects.
TEST(Json, RecordReadsInEveryAcceptedForm) {
  // The length 3 is needed because the bytes contain a zero, at which a string built from the bare
  // literal would stop.
  Doc want{1, "p", true, {{"s", "d"}}, Prop{5, std::string("\x74\x00\xff", 3)}};
  const char* forms[] = {
      R"({"version":1,"path":"p","flag":true,"segs":[{"id":"s","suffix":"d"}],"prop":{"size":5,"handle":[116,0,255]}})",
      // any key order, unknown keys of every kind skipped, blanks anywhere
      " \t\r\n{ \"prop\" : {\"handle\":[116,0,255],\"x\":1,\"size\":5}, "
      "\"x\":[{\"a\":[1,{}]},null,-1.5e3,\"\\\"\"],"
      "\"segs\":[{\"suffix\":\"d\",\"id\":\"s\"}],\"path\":\"p\",\"flag\":true,\"version\":1 }\n",
      // positional arrays at every level
      R"([1,"p",true,[["s","d"]],[5,[116,0,255]]])",
  };
  for (const char* f : forms) {
    auto r = json::from_json<Doc>(f);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value. The assertion also has to come before the dereference below it.
    ASSERT_TRUE(r) << f << ": " << r.error().message();
    EXPECT_EQ(*r, want) << f;
  }
}

// An object may omit prop or give null. The positional form has to spell out the null, since an
// array of four elements is refused as having the wrong length.
TEST(Json, OptionalFieldMissingOrNull) {
  for (const char* f :
       {R"({"version":1,"path":"p","flag":false,"segs":[]})",
        R"({"version":1,"path":"p","flag":false,"segs":[],"prop":null})", R"([1,"p",false,[],null])"}) {
    auto r = json::from_json<Doc>(f);
    ASSERT_TRUE(r) << f << ": " << r.error().message();
    EXPECT_FALSE(r->prop.has_value());
    // All three inputs give the same output, so writing does not preserve whether the key was
    // absent.
    EXPECT_EQ(json::to_json(*r), R"({"version":1,"path":"p","flag":false,"segs":[],"prop":null})");
  }
}

// Pins the exact output, with no blanks and with keys in the order of the Record, then reads it
// back. The integers sit at the ends of their ranges where a wrong sign or width would show: for
// u64, 18446744073709551615 would turn into -1 if handled as signed.
TEST(Json, WritesCompactInDeclaredOrder) {
  Nums n{-1, 4294967295u, INT64_MIN, UINT64_MAX, 0.5, {0, 255}, {{"k", "v"}}, {1, 2}};
  std::string text = json::to_json(n);
  EXPECT_EQ(text,
            R"({"i32":-1,"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615,"f":0.5,)"
            R"("bytes":[0,255],"params":{"k":"v"},"pair":[1,2]})");
  EXPECT_EQ(json::from_json<Nums>(text).value(), n);
}

TEST(Json, StringsEscapeAndRoundTrip) {
  std::string all;
  // Covers every ASCII character including zero, so that neighbouring escapes can be looked for as
  // runs in the output.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  // One character each of two, three and four bytes in UTF-8.
  all += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  std::string text = json::to_json(One{all});
  EXPECT_NE(text.find(R"(\u0000\u0001)"), std::string::npos);
  EXPECT_NE(text.find(R"(\b\t\n\u000b\f\r)"), std::string::npos);
  EXPECT_NE(text.find(R"( !\"#)"), std::string::npos);
  EXPECT_NE(text.find(R"([\\])"), std::string::npos);
  EXPECT_EQ(json::from_json<One>(text).value().name, all);

  // Escapes the reader accepts in forms other than the writer's own: an escaped slash, hex digits
  // in either case, a surrogate pair joined into one character, and an escaped zero that must not
  // cut the string short.
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"({"name":"\/\b\f\n\r\t\"\\"})", "/\b\f\n\r\t\"\\"},
      {R"({"name":"\u00e9\u20AC"})", "\xc3\xa9\xe2\x82\xac"},
      {R"({"name":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {R"({"name":"a\u0000b"})", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(json::from_json<One>(c.in).value().name, c.want) << c.in;
}

// Strings are scanned eight bytes at a time: a quote, an escape, a character
// outside ASCII or a control character read (or refused) the same at every
// place in the text.
TEST(Json, StringsReadAlikeWhereverTheirSpecialBytesFall) {
  // Twenty offsets move the special byte through more than two whole eight-byte words, so it meets
  // each position within a word whatever the alignment of the text before it.
  for (size_t at = 0; at < 20; ++at) {
    std::string head(at, 'a');
    for (const auto& [inner, want] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"\\n", "\n"}, {"\xc3\xa9", "\xc3\xa9"}, {"\\u00e9", "\xc3\xa9"}, {"b", "b"}}) {
      // The empty tail puts the closing quote right after the special part, and nine more
      // characters leave over a full word to scan.
      for (const std::string& tail : {std::string(), std::string(9, 'z')}) {
        std::string text = R"({"name":")" + head + inner + tail + R"("})";
        auto r = json::from_json<One>(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ(r->name, head + want + tail) << text;
      }
    }
    // The text before head, {"name":", is nine bytes long, so the offending byte is number 10 + at
    // when counting from one: with at = 3 the error must name column 13.
    std::string bad = R"({"name":")" + head + "\x01" + std::string(9, 'z') + R"("})";
    EXPECT_EQ(read_error<One>(bad),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(10 + at))
        << at;
    bad = R"({"name":")" + head + "\xff" + std::string(9, 'z') + R"("})";
    EXPECT_EQ(read_error<One>(bad), "invalid unicode code point at line 1 column " + std::to_string(10 + at))
        << at;
  }
}

// Byte strings in the writer's compact form and with blanks read alike, of
// any length (the compact form is read in runs of 256).
TEST(Json, ByteStringsOfAnyLengthAndForm) {
  // The lengths lie on both sides of one run of 256; 600 takes two full runs and a rest of 88.
  for (size_t n : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{600}}) {
    std::string bytes;
    // Since 37 is odd, any 256 consecutive values of i give all 256 byte values, so numbers of
    // one, two and three digits are mixed together.
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>((i * 37) & 0xFF));
    Prop want{n, bytes};
    std::string compact = json::to_json(want);
    EXPECT_EQ(json::from_json<Prop>(compact).value(), want) << n;
    std::string spaced = compact;
    // Starts at the bracket to leave the comma between the fields alone. Moving on by two is
    // enough in both cases: an element has at least one digit, so the next comma is at i + 2 or
    // later, and an inserted blank only pushes it further. Blanks go in after some commas only, so
    // both forms are mixed within one text.
    for (size_t i = spaced.find(',', spaced.find('[')); i != std::string::npos; i = spaced.find(',', i + 2))
      if (i % 3 == 0) spaced.insert(i + 1, " ");
    EXPECT_EQ(json::from_json<Prop>(spaced).value(), want) << spaced;
  }
}

TEST(Json, DoublesShortestRoundTrip) {
  // Includes a negative zero and the smallest positive double, next to values such as 1/3 that
  // need many digits.
  for (double v : {1.0, 0.5, 0.1, 1.0 / 3, 2.0 / 3, 1e-7, 123456789.125, 1e300, -0.0, 5e-324}) {
    std::string text = json::to_json(v);
    auto back = json::from_json<double>(text);
    ASSERT_TRUE(back) << text;
    // Needed beside the comparison below, because 0.0 == -0.0 holds and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::signbit(*back), std::signbit(v));
    EXPECT_EQ(*back, v) << text;
  }
  // A whole number keeps its ".0", so the text still reads as a floating point number.
  EXPECT_EQ(json::to_json(1.0), "1.0");
  EXPECT_EQ(json::to_json(0.1), "0.1");
  // JSON has no form for NaN or infinity, so both are written as null and do not round trip.
  EXPECT_EQ(json::to_json(std::nan("")), "null");
  EXPECT_EQ(json::to_json(HUGE_VAL), "null");
  EXPECT_EQ(json::from_json<double>("3").value(), 3.0);
  EXPECT_EQ(json::from_json<double>("-3").value(), -3.0);
  // This is 2^64, one more than a uint64_t can hold. A double takes it and represents it exactly.
  EXPECT_EQ(json::from_json<double>("18446744073709551616").value(), 18446744073709551616.0);
  // Too small a number quietly becomes zero, whereas too large a one, such as 1e400, is an error.
  EXPECT_EQ(json::from_json<double>("1e-400").value(), 0.0);
}

// Both ends of each range are accepted; values just past them are refused in the Errors test. A
// minus sign before zero is allowed even for unsigned types.
TEST(Json, IntegerRanges) {
  EXPECT_EQ(json::from_json<int32_t>("-2147483648").value(), INT32_MIN);
  EXPECT_EQ(json::from_json<uint32_t>("4294967295").value(), UINT32_MAX);
  EXPECT_EQ(json::from_json<int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(json::from_json<int64_t>("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(json::from_json<uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(json::from_json<uint64_t>("-0").value(), 0u);
  EXPECT_EQ(json::from_json<std::vector<uint8_t>>("[0,255]").value(), (std::vector<uint8_t>{0, 255}));
}

// The general number reader and the range checks every integer type makes
// of its result: what the plain-integer path must answer alike.
template <class T>
std::string general_int(std::string_view text) {
  json::Reader r(text);
  json::Number n;
  std::string got;
  if (r.read_number(n, json::int_name<T>())) {
    bool fits = false;
    // Each kind is compared at one end only: unsigned against the maximum, signed against the
    // minimum. That relies on read_number giving kSigned to negative numbers only. Any other kind
    // leaves fits false.
    if (n.kind == json::Number::kUnsigned)
      fits = n.u <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    else if (n.kind == json::Number::kSigned)
      fits = std::is_signed_v<T> && n.i >= static_cast<int64_t>(std::numeric_limits<T>::min());
    if (fits) {
      got = n.kind == json::Number::kUnsigned ? std::to_string(n.u) : std::to_string(n.i);
    } else if (n.kind == json::Number::kFloat) {
      // A floating point number is the wrong type even when its value is whole, so 1e2 is refused
      // here, while an integer outside the range is the right type with a wrong value.
      r.invalid_type_of(n, json::int_name<T>());
    } else {
      r.invalid_value(n, json::int_name<T>());
    }
  }
  if (r.failed()) return r.error_text();
  // The offset is part of the answer, so two readers that agree on the value but stop at different
  // bytes still count as different. Trailing text is left unread on purpose; finish is not called.
  return got + " @" + std::to_string(r.offset());
}

// Does the same through read_int, and must use the same "value @offset" layout as general_int for
// the strings to be comparable.
template <class T>
std::string plain_int(std::string_view text) {
  json::Reader r(text);
  T v{};
  if (!r.read_int(v, json::int_name<T>())) return r.error_text();
  // std::to_string promotes an int8_t or uint8_t to int, so the number is printed and not a
  // character.
  return std::to_string(v) + " @" + std::to_string(r.offset());
}

// Integers are read without the general number reader when they are plain
// and small enough: every type answers each text, value, end and error
// alike, at the edges of its range and of the plain form.
TEST(Json, PlainIntegersReadLikeTheGeneralNumberReader) {
  const char* texts[] = {
      "0",
      "7",
      "00",
      "01",
      "-0",
      "-1",
      "-01",
      "10",
      "127",
      "128",
      "-128",
      "-129",
      "255",
      "256",
      "32767",
      "32768",
      "65535",
      "65536",
      "-32769",
      "2147483647",
      "2147483648",
      "-2147483648",
      "-2147483649",
      "4294967295",
      "4294967296",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "1234567890123456789",
      "9999999999999999999",
      "10000000000000000000",
      "18446744073709551615",
      "18446744073709551616",
      "99999999999999999999",
      "123456789012345678901",
      "0000000000000000000001",
      "1.0",
      "1.",
      "0.5",
      "1e2",
      "1E2",
      "1e",
      "0e0",
      "-",
      "+1",
      "0x10",
      "1x",
      "12,",
      "12]",
      "7,",
      "0,",
      "9]",
      "3}",
      "7:",
      "07,",
      "7.5,",
      "7e1,",
      "7E1]",
      "-7,",
      "-0}",
      "7 ,",
      " 7,",
      "\"7\",",
      " 7",
      "\t\r\n 7 ",
      "",
      " ",
      "\"7\"",
      "null",
      "-a",
  };
  // Sends one text through both readers for all eight integer types. Most texts fit some types and
  // not others: 128 is out of range for int8_t but fits the remaining seven.
  auto alike = [](const std::string& t) {
    EXPECT_EQ(plain_int<int8_t>(t), general_int<int8_t>(t)) << t;
    EXPECT_EQ(plain_int<uint8_t>(t), general_int<uint8_t>(t)) << t;
    EXPECT_EQ(plain_int<int16_t>(t), general_int<int16_t>(t)) << t;
    EXPECT_EQ(plain_int<uint16_t>(t), general_int<uint16_t>(t)) << t;
    EXPECT_EQ(plain_int<int32_t>(t), general_int<int32_t>(t)) << t;
    EXPECT_EQ(plain_int<uint32_t>(t), general_int<uint32_t>(t)) << t;
    EXPECT_EQ(plain_int<int64_t>(t), general_int<int64_t>(t)) << t;
    EXPECT_EQ(plain_int<uint64_t>(t), general_int<uint64_t>(t)) << t;
  };
  // Within eight bytes of the end and with more text after them: numbers of
  // up to seven digits are read a word at a time when eight bytes are left.
  for (const char* t : texts) {
    alike(t);
    // Each of these tails is exactly eight bytes, so a whole word can be read from the last
    // digit's successor on, and each begins with a different byte that ends a number.
    for (const char* more : {",0000000", "]]]]]]]]", "}       ", " 1234567", ":\"key\":1"})
      alike(std::string(t) + more);
  }
  // Every byte after numbers of each length, the bytes next to the digits
  // ('/' and ':') and those that carry when six is added (0xFA-0xFF) among
  // them, with the rest of the word after it.
  for (std::string digits :
       {"7", "10", "255", "1000", "65535", "100000", "1048576", "12345678", "99999999", "4294967296"}) {
    // With the byte b and the seven that follow, eight bytes come after the digits. When b is
    // itself a digit the number simply grows: "7" with '5' and the zeros reads as 750000000. As
    // for the carry, 0xFA + 6 is 0x100, which spills into the next byte, while 0xF9 + 6 still
    // fits.
    for (int b = 0; b < 256; ++b) {
      std::string t = digits;
      t.push_back(static_cast<char>(b));
      alike(t + "0000000");
      alike(t + "\xff\xff\xff\xff\xff\xff\xff");
    }
  }
  // Random numbers of one to seven digits, each read whole.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 5000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The tail is seven bytes long, so even a one-digit number has eight bytes in the text.
    alike(std::to_string(x % 10'000'000) + ",\"k\":0}");
  }
}

// Short decimals are converted by one division, the others by the general
// conversion: each text reads to the very double the general conversion
// gives, at the edge of fifteen digits, with zeros, signs and exponents, and
// for random decimals of up to seventeen digits.
TEST(Json, DecimalsReadToTheDoubleTheGeneralConversionGives) {
  // Up to fifteen digits the number without its point is below 2^53, hence exact as a double, and
  // dividing it by an exact power of ten rounds only once. The texts straddle that limit:
  // 123456789012.345 has fifteen digits and 1234567890123.456 sixteen. Without its point,
  // 900719925474099.3 is 2^53 + 1, which a double cannot hold. 4503599627370497.5 lies halfway
  // between two doubles and must round to the even one, ending in 498.
  std::vector<std::string> texts = {"1.0",
                                    "0.1",
                                    "0.5",
                                    "-0.0",
                                    "0.0",
                                    "-1.5",
                                    "0.000000000000001",
                                    "0.0000000000000001",
                                    "123456789012.345",
                                    "1234567890123.456",
                                    "999999999999999.9",
                                    "99999999999999.9",
                                    "9.99999999999999",
                                    "0.30000000000000004",
                                    "0.3",
                                    "2.2250738585072014",
                                    "1.5e0",
                                    "1.25E-3",
                                    "-7.00000000000000",
                                    "4503599627370497.5",
                                    "900719925474099.3",
                                    "0.1000000000000000055511151231257827"};
  uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 20000; ++i) {
    // Gives 2 to 17 digits, and point below falls between 1 and digits - 1, so there is a digit on
    // both sides. With five digits and point 2 the text looks like 12.345.
    size_t digits = 2 + next() % 16;
    std::string t = next() % 2 ? "-" : "";
    size_t point = 1 + next() % (digits - 1);
    for (size_t d = 0; d < digits; ++d) {
      if (d == point) t.push_back('.');
      // The first digit may be zero only when it stands alone before the point, since JSON refuses
      // a number such as 01.5.
      t.push_back(static_cast<char>('0' + (d == 0 && point > 1 ? 1 + next() % 9 : next() % 10)));
    }
    texts.push_back(t);
  }
  for (const char* t : {"9.9", "0.0", "5.5", "1.00", "10.0", "1.0e1", "1.0E1", "1.5e0"}) texts.push_back(t);
  for (const std::string& t : texts) {
    json::Reader r(t);
    double got = 0;
    // finish makes sure the whole text was consumed; a reader that stopped early could otherwise
    // return a plausible value.
    ASSERT_TRUE(r.read_f64(got) && r.finish()) << t << ": " << r.error_text();
    double want = 0;
    std::from_chars(t.data(), t.data() + t.size(), want);
    // Compares bit patterns, which tells -0.0 from 0.0 and allows no rounding difference.
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << t;
    // The same text before each separator that can end it: a decimal of one
    // digit on each side of the point is read without the general reader.
    auto seq = json::from_json<std::vector<double>>("[" + t + "," + t + "]");
    auto map = json::from_json<std::map<std::string, double>>("{\"k\":" + t + "}");
    ASSERT_TRUE(seq && map) << t;
    // Has to stop the test on a wrong size, because both elements are indexed next.
    ASSERT_EQ(seq->size(), 2u) << t;
    EXPECT_EQ(std::bit_cast<uint64_t>((*seq)[0]), std::bit_cast<uint64_t>(want)) << t;
    EXPECT_EQ(std::bit_cast<uint64_t>((*seq)[1]), std::bit_cast<uint64_t>(want)) << t;
    EXPECT_EQ(std::bit_cast<uint64_t>(map->at("k")), std::bit_cast<uint64_t>(want)) << t;
  }
  // What looks like such a decimal but is not one is refused as before.
  for (const char* t : {"[1.,0]", "[.5,0]", "[1.a]", "[1.0.0]", "[1..0]", "[-.5]"})
    EXPECT_FALSE(json::from_json<std::vector<double>>(t)) << t;
}

// Strings are scanned a word at a time, and byte by byte in the last few
// bytes of the text: escapes, surrogate pairs and bytes that are not UTF-8
// read (or are refused, with the same text and column) alike in both.
TEST(Json, StringContentReadsAlikeInTheWordScanAndTheByteLoop) {
  // No outcome is listed per entry, only that both scans must agree; exact messages for several of
  // these cases are pinned in the Errors test. The last entry is built with a count, as a literal
  // holding just a zero byte would become an empty string.
  const std::string inners[] = {
      "\\\"",
      "\\\\",
      "\\/\\b\\f\\n\\r\\t",
      "\\u0041",
      "\\u00e9",
      "\\ud83d\\ude00",
      "\\uD83D\\uDE00",
      "\\ud83d",
      "\\ude00",
      "\\ud83dx",
      "\\ud83d\\u0041",
      "\\u12",
      "\\x",
      "\x7f",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xc3",
      "\xc3(",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\x80",
      "\xfe",
      "\x1f",
      std::string(1, '\0'),
  };
  for (const std::string& inner : inners) {
    for (size_t at = 0; at < 10; ++at) {
      // Blanks after the document put the string's last bytes in the word
      // scan; without them the byte loop reads them.
      std::string near = R"({"name":")" + std::string(at, 'a') + inner + R"("})";
      // Sixteen blanks are two full words, and since they come after the document they cannot
      // change the column of an error inside it.
      std::string far = near + std::string(16, ' ');
      auto a = json::from_json<One>(near);
      auto b = json::from_json<One>(far);
      // Must come first: once both are known to have succeeded or failed together, the value or
      // the error can be taken from either. The message picks whichever of the two holds an error.
      ASSERT_EQ(bool(a), bool(b)) << near << ": " << (a ? b.error().message() : a.error().message());
      if (a)
        EXPECT_EQ(a->name, b->name) << near;
      else
        EXPECT_EQ(a.error().message(), b.error().message()) << near;
    }
  }
}

// A record's keys read alike in declared order (tried first), in any other
// order, and repeated; byte strings refused alike in the compact form and
// with blanks (the general loop).
TEST(Json, RecordKeysInAnyOrderAndByteStringErrorsInEitherForm) {
  const Nums want{-1, 2, -3, 4, 0.5, {9}, {{"k", "v"}}, {1, 2}};
  const std::vector<std::string> parts = {
      R"("i32":-1)", R"("u32":2)",     R"("i64":-3)",           R"("u64":4)",
      R"("f":0.5)",  R"("bytes":[9])", R"("params":{"k":"v"})", R"("pair":[1,2])"};
  std::vector<size_t> order(parts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The changes build on one another: declared order, then reversed, then 4 3 2 1 0 7 6 5, then
  // the same with its first and sixth entries swapped.
  for (int round = 0; round < 4; ++round) {
    if (round == 1) std::reverse(order.begin(), order.end());
    if (round == 2) std::rotate(order.begin(), order.begin() + 3, order.end());
    if (round == 3) std::swap(order[0], order[5]);
    std::string text = "{";
    // The size is 1 only while the text is just the opening brace, so the first part gets no
    // comma.
    for (size_t i : order) text += (text.size() > 1 ? "," : "") + parts[i];
    auto r = json::from_json<Nums>(text + "}");
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, want) << text;
    // The key after the one just read, repeated: refused as a duplicate.
    std::string dup = text + "," + parts[order[0]] + "}";
    EXPECT_NE(read_error<Nums>(dup).find("duplicate field"), std::string::npos) << dup;
  }

  // Cuts off the position, because the added blanks move the column and only the wording can be
  // the same. A text without " at line " is returned whole.
  auto without_place = [](std::string e) { return e.substr(0, e.find(" at line ")); };
  // Elements before the offending one, and blanks after the document, put
  // it in the compact loop's four-byte steps or in its last bytes.
  for (std::string lead : {"", "7,", "7,80,255,0,"}) {
    for (std::string trail : {"", "                "}) {
      for (const char* inner : {"256", "1000", "01", "-1", "1.5", "1e2", "1,", "1,2,", "\"a\"", "1,,2", "1 2",
                                "2555", "00", "0x"}) {
        std::string compact = R"({"size":1,"handle":[)" + lead + inner + "]}" + trail;
        std::string spaced = R"({"size":1,"handle":[ )" + lead + inner + " ]}" + trail;
        std::string e = read_error<Prop>(compact);
        // Needed because two reads that both succeeded would give equal strings and pass the
        // comparison below.
        EXPECT_NE(e, "<ok>") << compact;
        EXPECT_EQ(without_place(e), without_place(read_error<Prop>(spaced))) << compact;
      }
      // Accepted elements of one to three digits, alone and in lists, must give equal records in
      // both forms.
      for (const char* inner : {"0", "9", "10", "99", "100", "255", "0,0", "1,22,203"}) {
        std::string compact = R"({"size":1,"handle":[)" + lead + inner + "]}" + trail;
        std::string spaced = R"({"size":1,"handle":[ )" + lead + inner + " ]}" + trail;
        auto a = json::from_json<Prop>(compact);
        auto b = json::from_json<Prop>(spaced);
        ASSERT_TRUE(a && b) << compact;
        EXPECT_EQ(*a, *b) << compact;
      }
    }
  }
}

// Pins wording and position. A wrong scalar is reported after it has been read, so false in
// {"name":false} gives column 13, but a wrong array or object is reported before it is entered:
// {"name":{}} gives column 8. Syntax errors point at the offending byte, counted from one. Too few
// positional elements is an invalid length, while too many is "trailing characters" at the first
// extra one.
TEST(Json, Errors) {
  struct Case {
    // A pointer to an instance of read_error, so one table can hold cases for different target
    // types.
    std::string (*read)(std::string_view);
    const char* in;
    // Integers out of range are quoted in full, but a floating point number is shown as its value:
    // 1e3 appears as 1000.0.
    const char* want;
  } cases[] = {
      // wrong kind of value, for every kind found
      {read_error<Doc>, R"(null)", "invalid type: null, expected struct Doc at line 1 column 4"},
      {read_error<Doc>, R"("x\"y")",
       R"(invalid type: string "x\"y", expected struct Doc at line 1 column 6)"},
      {read_error<Doc>, R"(true)", "invalid type: boolean `true`, expected struct Doc at line 1 column 4"},
      {read_error<Doc>, R"(12)", "invalid type: integer `12`, expected struct Doc at line 1 column 2"},
      {read_error<Doc>, R"(-1.5)",
       "invalid type: floating point `-1.5`, expected struct Doc at line 1 column 4"},
      {read_error<uint64_t>, R"(1.0)", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {read_error<uint64_t>, R"(1e3)",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {read_error<uint64_t>, R"("1")", R"(invalid type: string "1", expected u64 at line 1 column 3)"},
      {read_error<uint64_t>, R"([1])", "invalid type: sequence, expected u64 at line 1 column 0"},
      {read_error<One>, R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {read_error<One>, R"({"name":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 13"},
      {read_error<bool>, R"(0)", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {read_error<std::vector<Seg>>, R"({"a":1})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {read_error<Nums>, R"({"params":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {read_error<Nums>, R"({"params":{"k":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 16"},
      {read_error<Prop>, R"({"size":1,"handle":"ab"})",
       R"(invalid type: string "ab", expected a sequence at line 1 column 23)"},
      {read_error<Prop>, R"({"size":1,"handle":[1.5]})",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 23"},
      // numbers out of range
      {read_error<uint64_t>, R"(-1)", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {read_error<uint64_t>, R"(18446744073709551616)",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {read_error<int64_t>, R"(9223372036854775808)",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {read_error<int64_t>, R"(-9223372036854775809)",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {read_error<uint32_t>, R"(4294967296)",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {read_error<int32_t>, R"(-2147483649)",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {read_error<Prop>, R"({"size":1,"handle":[256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {read_error<Prop>, R"({"size":1,"handle":[1,2,256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 27"},
      {read_error<Prop>, R"({"size":1,"handle":[1,2,1000]})",
       "invalid value: integer `1000`, expected u8 at line 1 column 28"},
      {read_error<Prop>, R"({"size":1,"handle":[1,2,01]})", "expected `,` or `]` at line 1 column 26"},
      {read_error<Prop>, R"({"size":1,"handle":[1,2,]})", "trailing comma at line 1 column 25"},
      {read_error<Prop>, R"({"size":1,"handle":[1,2)", "EOF while parsing a list at line 1 column 23"},
      {read_error<Prop>, R"({"size":1,"handle":[1,-2]})",
       "invalid value: integer `-2`, expected u8 at line 1 column 24"},
      {read_error<uint64_t>, R"(99999999999999999999)",
       "invalid value: integer `99999999999999999999`, expected u64 at line 1 column 20"},
      {read_error<uint64_t>, R"(123456789012345678901)",
       "invalid value: integer `123456789012345678901`, expected u64 at line 1 column 21"},
      {read_error<uint64_t>, R"(12.5)",
       "invalid type: floating point `12.5`, expected u64 at line 1 column 4"},
      {read_error<uint32_t>, R"(1e2)",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      // positional forms of the wrong length
      {read_error<Doc>, R"([1,"p",false,[]])",
       "invalid length 4, expected struct Doc with 5 elements at line 1 column 16"},
      {read_error<Doc>, R"([])", "invalid length 0, expected struct Doc with 5 elements at line 1 column 2"},
      {read_error<One>, R"([])", "invalid length 0, expected struct One with 1 element at line 1 column 2"},
      {read_error<Doc>, R"([1,"p",false,[],null,1])", "trailing characters at line 1 column 22"},
      {read_error<Seg>, R"(["s"])",
       "invalid length 1, expected struct Seg with 2 elements at line 1 column 5"},
      {read_error<Nums>, R"({"pair":[1]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 11"},
      {read_error<Nums>, R"({"pair":[1,2,3]})", "trailing characters at line 1 column 14"},
      // keys
      {read_error<Doc>, R"({"version":1})", "missing field `path` at line 1 column 13"},
      {read_error<Doc>, R"({"version":1,"flag":true,"x":[]})", "missing field `path` at line 1 column 32"},
      {read_error<Doc>, R"({"version":1,"path":"a","flag":true})",
       "missing field `segs` at line 1 column 36"},
      {read_error<Doc>, R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
      {read_error<Doc>, R"({"path":"a","version":1,"path":"b"})",
       "duplicate field `path` at line 1 column 30"},
      {read_error<Doc>, R"({"prop":null,"prop":null})", "duplicate field `prop` at line 1 column 19"},
      // syntax and document end
      {read_error<One>, R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {read_error<One>, R"({"name":"a"}{})", "trailing characters at line 1 column 13"},
      {read_error<One>, "", "EOF while parsing a value at line 1 column 0"},
      {read_error<One>, "{\n\"name\":\"a\"", "EOF while parsing an object at line 2 column 10"},
      {read_error<One>, R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {read_error<One>, R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {read_error<One>, R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {read_error<One>, R"({"name":"a" "b"})", "expected `,` or `}` at line 1 column 13"},
      {read_error<One>, R"({name:1})", "key must be a string at line 1 column 2"},
      {read_error<std::vector<uint8_t>>, R"([1,])", "trailing comma at line 1 column 4"},
      {read_error<std::vector<uint8_t>>, R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {read_error<std::vector<uint8_t>>, R"([1,)", "EOF while parsing a value at line 1 column 3"},
      {read_error<std::vector<uint8_t>>, R"([1)", "EOF while parsing a list at line 1 column 2"},
      {read_error<std::vector<uint8_t>>, R"([01])", "expected `,` or `]` at line 1 column 3"},
      {read_error<uint64_t>, R"(-)", "EOF while parsing a value at line 1 column 1"},
      {read_error<uint64_t>, R"(-x)", "invalid number at line 1 column 2"},
      {read_error<double>, R"(1.)", "EOF while parsing a value at line 1 column 2"},
      {read_error<double>, R"(1.e5)", "invalid number at line 1 column 3"},
      {read_error<double>, R"(1e400)", "number out of range at line 1 column 5"},
      {read_error<bool>, R"(tru)", "EOF while parsing a value at line 1 column 3"},
      {read_error<bool>, R"(trux)", "expected ident at line 1 column 4"},
      {read_error<bool>, R"(x)", "expected value at line 1 column 1"},
      {read_error<One>, R"({"name":"\x"})", "invalid escape at line 1 column 11"},
      {read_error<One>, R"({"name":"\u12g4"})", "invalid escape at line 1 column 14"},
      {read_error<One>, R"({"name":"\ud83d"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {read_error<One>, R"({"name":"\ude00"})", "invalid unicode code point at line 1 column 15"},
      {read_error<One>, "{\"name\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {read_error<One>, "{\"name\":\"a\xff\"}", "invalid unicode code point at line 1 column 11"},
      {read_error<One>, "{\"x\":\"\xc0\xaf\",\"name\":\"\"}",
       "invalid unicode code point at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.want) << c.in;
}

TEST(Json, FirstErrorInsideNestedRecordFailsTheDocument) {
  EXPECT_EQ(
      read_error<Doc>(R"({"version":1,"path":"p","flag":true,"segs":[{"id":"s","suffix":"d"},{"id":"t"}]})"),
      "missing field `suffix` at line 1 column 78");
  EXPECT_EQ(read_error<Doc>("{\"version\":1,\n\"prop\":{\"size\":-1}}"),
            "invalid value: integer `-1`, expected u64 at line 2 column 17");
}

// The nesting sits under an unknown key, so the limit holds for skipped values too. Sixteen bytes
// precede the first bracket, which puts column 144 on the 128th one; a hundred levels are still
// accepted.
TEST(Json, NestingIsBounded) {
  std::string deep = R"({"name":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(read_error<One>(deep), "recursion limit exceeded at line 1 column 144");
  std::string ok = R"({"name":"a","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(read_error<One>(ok), "<ok>");
}

TEST(Json, StreamingAccess) {
  // A codec of one's own on the reader and writer primitives.
  json::Reader r(R"( {"a":[1,-2,3.5],"b":"t"} )");
  std::string_view key;
  bool more;
  std::vector<double> a;
  std::string b;
  ASSERT_TRUE(r.begin_object("a map"));
  // Two things end the loop: next_key returning false, and more being cleared at the end of the
  // object. The caller has to consume the colon itself before reading the value.
  while (r.next_key(key, more) && more) {
    ASSERT_TRUE(r.colon());
    if (key == "a") {
      // read takes over for a whole value from the current position, so ready-made codecs and
      // hand-written steps can be mixed on one reader. The integers 1 and -2 are accepted as
      // doubles.
      ASSERT_TRUE(json::read(r, a));
    } else {
      ASSERT_TRUE(r.read_string(b));
    }
  }
  ASSERT_TRUE(r.finish()) << r.error_text();
  EXPECT_EQ(a, (std::vector<double>{1, -2, 3.5}));
  EXPECT_EQ(b, "t");

  std::string out;
  // The writer puts in commas and colons itself; the caller only keeps begin and end calls paired
  // and gives a key before each value in an object. The text is in out without any flush, as the
  // comparison below happens while the writer still exists.
  json::Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.u64(1);
  w.i64(-2);
  w.f64(3.5);
  w.end_array();
  w.key("b");
  w.string("t");
  w.key("c");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(out, R"({"a":[1,-2,3.5],"b":"t","c":{}})");
}

}  // namespace
