/*
 * Pins down the text grammar, the exact error messages, the saturation limits and the TOML forms
 * of sizes and durations. Most tests walk a table of inputs and name the failing input in the
 * assertion message. Results are checked for success or failure before their value or error is
 * read, since only one of the two exists. Because messages are compared word for word, rewording
 * an error in the parsers means changing the tables here as well.
 */
#include "components/nusk_system/src/readable.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/toml/toml.hpp"

namespace nusk_system::readable {
namespace {

// The expected result wherever a value is too large and clamps.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(ReadableSize, Parses) {
  struct Case {
    const char* in;
    uint64_t bytes;
  };
  // Groups of cases: spellings of the same unit, white space inside and outside, fractions,
  // exponents, signs and limits. "0.5B" truncates to 0, "-1KiB" clamps to 0, and "1e400K" becomes
  // infinity before it clamps to the maximum.
  const Case cases[] = {
      {"4GiB", 4294967296ull},
      {"4 GiB", 4294967296ull},
      {"4G", 4294967296ull},
      {"4GB", 4294967296ull},
      {" \t4GiB\n", 4294967296ull},
      {"\u00a04GiB\u3000", 4294967296ull},  // Unicode white space is trimmed too
      {"1.5K", 1536},
      {"0.5B", 0},
      {"1e3", 1000},
      {"100", 100},
      {"100B", 100},
      {"0", 0},
      {"1KiB", 1024},
      {"1M", 1048576},
      {"2TiB", 2199023255552ull},
      {"1P", 1125899906842624ull},
      {"18446744073709551615", kMax},
      {"-1KiB", 0},
      {"+2K", 2048},
      {".5K", 512},
      {"1.K", 1024},
      {"99999999PiB", kMax},  // saturates
      {"1e400K", kMax},
      {"1e-400K", 0},
  };
  for (const Case& c : cases) {
    auto r = ReadableSize::parse(c.in);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->bytes, c.bytes) << c.in;
  }
}

TEST(ReadableSize, Errors) {
  struct Case {
    const char* in;
    const char* message;
  };
  // The messages quote the input as given, before trimming: " 4XB" keeps its leading space and
  // control characters appear escaped. The number one above the largest u64 fails here, although a
  // scaled value of that size would saturate, because plain digits take the exact path.
  const Case cases[] = {
      {"", "\"\" is not a valid size."},
      {"  ", "\"  \" is not a valid size."},
      {"\t\n", "\"\\t\\n\" is not a valid size."},
      {"4gib", "only B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, and PiB are supported: \"4gib\""},
      {"4kb", "only B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, and PiB are supported: \"4kb\""},
      {" 4XB", "only B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, and PiB are supported: \" 4XB\""},
      {"KB", "invalid size string: \"KB\""},
      {"B", "invalid size string: \"B\""},
      {"1.2.3M", "invalid size string: \"1.2.3M\""},
      {"18446744073709551616", "invalid size string: \"18446744073709551616\""},
      {"1e", "invalid size string: \"1e\""},
      {"4\u00e9B", "ASCII string is expected, but got \"4\u00e9B\""},
      {"\"4\\K", "only B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, and PiB are supported: \"\\\"4\\\\K\""},
  };
  for (const Case& c : cases) {
    auto r = ReadableSize::parse(c.in);
    ASSERT_FALSE(r) << c.in << " gave " << r->bytes;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ReadableDuration, Parses) {
  struct Case {
    const char* in;
    uint64_t micros;
  };
  // A space may stand before a number or between it and its unit. A negative group is allowed
  // while the sum is not negative: "1m-30s" is 60 - 30 = 30 seconds. The case with all six units
  // adds 1 of each, which shows a wrong factor in any of them.
  const Case cases[] = {
      {"1h30m", 5400000000ull},
      {"1h 30m", 5400000000ull},
      {" 1 h 30 m ", 5400000000ull},
      {"1d12h", 36 * 3600000000ull},
      {"1s500ms", 1500000},
      {"1ms500us", 1500},
      {"1.5s", 1500000},
      {"0.5us", 0},
      {"1m-30s", 30000000},
      {"", 0},
      {"   ", 0},
      {"2d", 2 * 86400000000ull},
      {"1d1h1m1s1ms1us", 90061001001ull},
      {"1e3ms", 1000000},
      {"1e30d", kMax},  // saturates
  };
  for (const Case& c : cases) {
    auto r = ReadableDuration::parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->as_micros(), c.micros) << c.in;
    // The nanosecond part must stay below one second, even for the saturated case.
    EXPECT_LT(r->nanos, 1000000000u);
  }
  // as_micros alone would not show how the value is split between secs and nanos, so both fields
  // are checked here.
  auto d = ReadableDuration::parse("1h30m");
  EXPECT_EQ(d->secs, 5400u);
  EXPECT_EQ(d->nanos, 0u);
  d = ReadableDuration::parse("1s500ms");
  EXPECT_EQ(d->secs, 1u);
  EXPECT_EQ(d->nanos, 500000000u);
}

TEST(ReadableDuration, Errors) {
  const std::string order = "d, h, m, s, ms, us should occur in given order.";
  const std::string units = "valid duration, only d, h, m, s, ms, us are supported.";
  struct Case {
    const char* in;
    std::string message;
  };
  // The order check runs before the number is read, and the sign is judged last, on the sum. So
  // "1s-2s" fails for its repeated unit, while "1s-2000ms" gets as far as the sum, 1 - 2 = -1
  // second. In "1x5s" the first unit letter is the s, which leaves "1x5" as a number that cannot
  // be read.
  const Case cases[] = {
      {"30m1h", order},
      {"1h1h", order},
      {"1ms1s", order},
      {"90", units},
      {"1h30", units},
      {"1H", units},
      {"5u", units},
      {"h", units},
      {"1x5s", units},
      {"1m s", units},
      {"-1s", "duration should be positive."},
      {"1s-2s", order},
      {"1s-2000ms", "duration should be positive."},
      {" 1\u00e9s ", "unexpect ascii string: 1\u00e9s"},
  };
  for (const Case& c : cases) {
    auto r = ReadableDuration::parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
  }
}

// Only well-formed white space is trimmed: an overlong form of a space
// (C0 A0, E0 80 A0) or a lead byte without its continuation (C2 05) is no
// white space, so the text is not ASCII (a size quotes the input, escaped).
TEST(Readable, MalformedUtf8IsNotWhiteSpace) {
  // A decoder that merely masked the bits would take these for white space: C0 A0 gives 0x20, and
  // C2 05 gives 2 << 6 | 5 = 0x85. Trimming would then accept the text.
  struct Case {
    bool size;  // a size, else a duration
    std::string in, message;
  };
  // Octal escapes: a hexadecimal one would take the digit that follows.
  const Case cases[] = {
      {false, "1s\300\240", "unexpect ascii string: 1s\300\240"},
      {false, "\300\2401s", "unexpect ascii string: \300\2401s"},
      {false, "1s\302\005", "unexpect ascii string: 1s\302\005"},
      {false, "\340\200\2401s", "unexpect ascii string: \340\200\2401s"},
      {true, "1KiB\300\240", "ASCII string is expected, but got \"1KiB\\xc0\\xa0\""},
      {true, "\302\0051KiB", "ASCII string is expected, but got \"\\xc2\\u{5}1KiB\""},
  };
  // Brings both parsers to one string, so a wrongly accepted input shows up as "parsed" in the
  // comparison.
  auto error_of = [](const Case& c) -> std::string {
    if (c.size) {
      auto r = ReadableSize::parse(c.in);
      return r ? "parsed" : r.error().message();
    }
    auto r = ReadableDuration::parse(c.in);
    return r ? "parsed" : r.error().message();
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c), c.message) << testing::PrintToString(c.in);
}

TEST(Readable, DisplayRoundTrips) {
  // The largest value is odd, so it prints in bytes and has to come back through the exact integer
  // path; as a double it would be rounded. 3 << 50 covers the largest unit.
  for (uint64_t b : std::initializer_list<uint64_t>{0, 1, 1536, 1024, 4294967296ull, 3ull << 50, kMax}) {
    ReadableSize s{b};
    auto back = ReadableSize::parse(s.to_string());
    ASSERT_TRUE(back) << s.to_string();
    EXPECT_EQ(back->bytes, b) << s.to_string();
  }
  EXPECT_EQ(ReadableSize{4294967296ull}.to_string(), "4GiB");
  EXPECT_EQ(ReadableSize{1536}.to_string(), "1536B");
  // These texts are already in the printed form, with falling units and no zero groups, so they
  // must come back unchanged. An input such as "90m" would return as "1h30m".
  for (const char* t : {"1h30m", "1s500ms", "2d3us", "0s", "59m59s999ms999us"}) {
    auto d = ReadableDuration::parse(t);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->to_string(), t);
  }
}

TEST(Readable, SaturatingConversion) {
  EXPECT_EQ(saturating_f64_to_u64(-1.0), 0u);
  EXPECT_EQ(saturating_f64_to_u64(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(saturating_f64_to_u64(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(saturating_f64_to_u64(18446744073709551616.0), kMax);
  EXPECT_EQ(saturating_f64_to_u64(2.9), 2u);
  // The largest possible duration: both conversions must clamp, as_millis to the u64 maximum and
  // to_chrono to the signed one.
  ReadableDuration big{kMax, 999999999};
  EXPECT_EQ(big.as_millis(), kMax);
  EXPECT_EQ(big.to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_EQ(ReadableDuration::from_secs(10).as_millis(), 10000u);
}

// The TOML forms each type accepts.
TEST(Readable, FromToml) {
  // One document supplies a value of each kind, and the checks below pick them by key.
  auto doc = nusk::toml::Document::parse(
      "s = \"1K\"\ni = 1024\nn = -1\nf = 1.5\nb = true\nd = \"1h30m\"\nbad = \"4kb\"\n");
  ASSERT_TRUE(doc) << doc.error().message();
  auto get = [&](std::string_view key) {
    for (auto& [k, n] : doc->root().entries())
      if (k == key) return n;
    // A mistyped key ends the test with an exception instead of passing unnoticed.
    throw std::runtime_error("no key");
  };
  EXPECT_EQ(ReadableSize::from_toml(get("s"))->bytes, 1024u);
  EXPECT_EQ(ReadableSize::from_toml(get("i"))->bytes, 1024u);
  auto neg = ReadableSize::from_toml(get("n"));
  ASSERT_FALSE(neg);
  // Only a part of the message is compared, as the TOML node adds text of its own around it.
  EXPECT_NE(neg.error().message().find("invalid value: integer `-1`, expected valid size"), std::string::npos)
      << neg.error().message();
  for (const char* k : {"f", "b"}) {
    auto r = ReadableSize::from_toml(get(k));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("invalid type"), std::string::npos);
    EXPECT_NE(r.error().message().find("expected valid size"), std::string::npos);
  }
  auto bad = ReadableSize::from_toml(get("bad"));
  ASSERT_FALSE(bad);
  // The parser's message must survive and be followed by the key it was found under.
  EXPECT_NE(bad.error().message().find("are supported: \"4kb\"\nin `bad`"), std::string::npos)
      << bad.error().message();
  EXPECT_EQ(ReadableDuration::from_toml(get("d"))->secs, 5400u);
  // An integer is a valid size but not a valid duration, since it carries no unit.
  for (const char* k : {"i", "f", "b"}) {
    auto r = ReadableDuration::from_toml(get(k));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("expected valid duration"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace nusk_system::readable
