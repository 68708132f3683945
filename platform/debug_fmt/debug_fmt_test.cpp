/*
 * Pins down the exact text the debug formatter produces for strings, doubles, scalars, containers
 * and structs, in a one-line form and an indented one. The sample structs reach the formatter
 * through a member fmt_debug or a free function beside the type, and both write through a
 * StructWriter chain closed by finish(). Plain to_debug_string shows a value whole; passing a
 * Bounds, or wrapping the value in dbg for fmt::format, cuts long sequences and texts.
 */
#include "platform/debug_fmt/debug_fmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nusk::debug_fmt {
namespace {

struct Inner {
  int64_t a = 0;
  std::string s;
  void fmt_debug(Formatter& f) const { StructWriter(f, "Inner").field("a", a).field("s", s).finish(); }
};

struct Outer {
  std::vector<int64_t> ids;
  std::optional<Inner> inner;
  std::map<std::string, std::string> params;
};
// Outer has no member fmt_debug, so argument-dependent lookup must find this function: keep it in
// the same namespace as the type.
void fmt_debug(Formatter& f, const Outer& o) {
  StructWriter(f, "Outer").field("ids", o.ids).field("inner", o.inner).field("params", o.params).finish();
}

// With no field written, finish() leaves the bare name without braces, in the indented form too.
struct Empty {
  void fmt_debug(Formatter& f) const { StructWriter(f, "Empty").finish(); }
};

TEST(DebugFmt, QuotedTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"t\tn\nr\r", R"("t\tn\nr\r")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u{85}")"},
      {"bad\xff", R"("bad\xff")"},
      {"cut\xe2\x82", R"("cut\xe2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_debug_string(c.in), c.want) << c.want;
}

TEST(DebugFmt, Doubles) {
  // Comparing text tells -0.0 from 0.0 and lets NaN be checked, which comparing numbers cannot do.
  // The rows at 1e15 and 1e16, and at 0.0001 and 0.00001, fix where plain digits give way to an
  // exponent.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1e-6, "1e-6"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.in), c.want) << c.want;
}

TEST(DebugFmt, ScalarsAndContainers) {
  EXPECT_EQ(to_debug_string(true), "true");
  EXPECT_EQ(to_debug_string(int64_t{-5}), "-5");
  EXPECT_EQ(to_debug_string(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // Bytes print as numbers: 116 must not turn into the character t.
  EXPECT_EQ(to_debug_string(std::vector<uint8_t>{0, 116, 255}), "[0, 116, 255]");
  EXPECT_EQ(to_debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(to_debug_string(std::optional<int>{}), "None");
  EXPECT_EQ(to_debug_string(std::optional<int>{3}), "Some(3)");
  EXPECT_EQ(to_debug_string(std::pair<uint64_t, uint64_t>{1, 2}), "(1, 2)");
  EXPECT_EQ(to_debug_string(std::vector<std::string>{"a", "b\""}), R"(["a", "b\""])");
  // The view is given its length, 3, since its middle byte is a NUL.
  EXPECT_EQ(to_debug_string(Hex{std::string_view("\x61\x00\xff", 3)}), "6100ff");
  EXPECT_EQ(to_debug_string(Empty{}), "Empty");
}

TEST(DebugFmt, StructForms) {
  Outer o{{3, -5}, Inner{7, "x"}, {{"k", "v"}, {"k2", "v2"}}};
  EXPECT_EQ(to_debug_string(o),
            R"(Outer { ids: [3, -5], inner: Some(Inner { a: 7, s: "x" }), params: {"k": "v", "k2": "v2"} })");
  // A level adds four spaces and items end in a comma, the last one too. Some( opens a level of
  // its own, which puts the fields of Inner at twelve spaces.
  EXPECT_EQ(to_debug_string(o, true),
            "Outer {\n"
            "    ids: [\n"
            "        3,\n"
            "        -5,\n"
            "    ],\n"
            "    inner: Some(\n"
            "        Inner {\n"
            "            a: 7,\n"
            "            s: \"x\",\n"
            "        },\n"
            "    ),\n"
            "    params: {\n"
            "        \"k\": \"v\",\n"
            "        \"k2\": \"v2\",\n"
            "    },\n"
            "}");
  // Empty containers stay closed on one line even in the indented form.
  Outer e;
  EXPECT_EQ(to_debug_string(e), "Outer { ids: [], inner: None, params: {} }");
  EXPECT_EQ(to_debug_string(e, true), "Outer {\n    ids: [],\n    inner: None,\n    params: {},\n}");
  EXPECT_EQ(to_debug_string(std::vector<Empty>(2), true), "[\n    Empty,\n    Empty,\n]");
}

TEST(DebugFmt, FmtWrapper) {
  Inner i{1, "q"};
  EXPECT_EQ(fmt::format("{:?}", dbg(i)), R"(Inner { a: 1, s: "q" })");
  EXPECT_EQ(fmt::format("{}", dbg(i)), R"(Inner { a: 1, s: "q" })");
  EXPECT_EQ(fmt::format("{:#?}", dbg(i)), "Inner {\n    a: 1,\n    s: \"q\",\n}");
}

TEST(DebugFmt, LogFormsAreBoundedWhateverTheValue) {
  // The expectations below show the three limits at work: 3 elements per sequence, 5 bytes per
  // text and 40 for the total.
  const Bounds small{3, 5, 40};
  auto bounded = [&](const auto& v, bool alt = false) { return to_debug_string(v, alt, &small); };
  EXPECT_EQ(bounded(std::vector<int>{1, 2, 3}), "[1, 2, 3]");
  EXPECT_EQ(bounded(std::vector<int>{1, 2, 3, 4, 5}), "[1, 2, 3, ... 2 more]");
  EXPECT_EQ(bounded(std::vector<int>{1, 2, 3, 4}, true), "[\n    1,\n    2,\n    3,\n    ... 1 more,\n]");
  EXPECT_EQ(bounded(std::string("abcde")), R"("abcde")");
  // The number is the size of the whole text, not of the part left out, and it stands outside the
  // quotes.
  EXPECT_EQ(bounded(std::string("abcdefgh")), R"("abcde"... (8 bytes))");
  // Cut at a character boundary: "é" is two bytes.
  EXPECT_EQ(bounded(std::string("abcd\xc3\xa9")), R"("abcd"... (6 bytes))");
  // A text shown as it is is cut alike, and left whole within the bound.
  EXPECT_EQ(bounded(Cut{"abcde"}), "abcde");
  EXPECT_EQ(bounded(Cut{"abcd\xc3\xa9"}), "abcd... (6 bytes)");
  EXPECT_EQ(fmt::format("err={:?}", dbg(Cut{std::string(100'000, 'e')})),
            "err=" + std::string(256, 'e') + "... (100000 bytes)");
  // Past the total, later sequences show no element.
  std::vector<std::vector<int>> nested(3, std::vector<int>{1000000, 2000000, 3000000});
  // The first row ends at 28 characters. In the second, 1000000 ends at 38, still under 40, so
  // 2000000 follows and ends at 47; after that neither the row nor the outer list shows another
  // element.
  EXPECT_EQ(bounded(nested), "[[1000000, 2000000, 3000000], [1000000, 2000000, ... 1 more], ... 1 more]");
  // The fmt wrapper bounds with the log bounds; the whole form stays available.
  std::vector<std::string> many(20'000, std::string(300, 'x'));
  const std::string line = fmt::format("req={:?}", dbg(many));
  // The element that crosses the total is still written in full, and the closing count follows it,
  // so the line may run over by a margin.
  EXPECT_LT(line.size(), kLogBounds.max_total + 512);
  // 256 bytes of each text and its length: 15 of them pass the total.
  EXPECT_TRUE(line.ends_with(", ... 19985 more]")) << line.substr(line.size() - 40);
  EXPECT_NE(line.find(R"("... (300 bytes))"), std::string::npos);
  // Without bounds all 100 elements appear: "7, " takes 3 characters, the last has no separator
  // (-2), and the brackets add 2.
  EXPECT_EQ(to_debug_string(std::vector<int>(100, 7)).size(), 100 * 3 - 2 + 2);
}

}  // namespace
}  // namespace nusk::debug_fmt
