#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nusk {
namespace {

TEST(Utf8, StrictSequences) {
  struct Case {
    std::string bytes;
    size_t first;  // utf8_sequence_length at 0
    bool valid;
  };
  const Case cases[] = {
      {"plain ascii text longer than eight bytes", 1, true},
      {"\xc2\x80", 2, true},                              // U+0080, the smallest two-byte form
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 2, true},  // é € 😀
      {"\xe0\xa0\x80", 3, true},                          // U+0800
      {"\xed\x9f\xbf", 3, true},                          // U+D7FF, below the surrogates
      {"\xee\x80\x80", 3, true},                          // U+E000, above them
      {"\xf0\x90\x80\x80", 4, true},                      // U+10000
      {"\xf4\x8f\xbf\xbf", 4, true},                      // U+10FFFF
      {"\xc0\x80", 0, false},                             // overlong NUL
      {"\xc1\xbf", 0, false},                             // overlong
      {"\xe0\x80\xaf", 0, false},                         // overlong
      {"\xf0\x80\x80\xaf", 0, false},                     // overlong
      {"\xed\xa0\x80", 0, false},                         // surrogate U+D800
      {"\xed\xbf\xbf", 0, false},                         // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0, false},                     // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, false},                     // no such lead byte
      {"\xe2\x82", 0, false},                             // cut off
      {"\xc2\x41", 0, false},                             // no continuation byte
      {"\x80", 0, false},                                 // stray continuation
      {"\xff", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.first) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    // The ASCII fast path hands over to the sequence check mid-text.
    EXPECT_EQ(is_utf8("abcdefgh" + c.bytes + "ijklmnop"), c.valid) << testing::PrintToString(c.bytes);
  }
  EXPECT_TRUE(is_utf8(""));
}

// The ASCII scan reads whole words, the last one where the text ends and
// short texts in two overlapping halves: a sequence at any place of a text
// of any length up to three words is seen, whole or cut off at its end.
TEST(Utf8, SequenceAtEveryPlaceOfShortTexts) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"\xc3\xa9", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
      {"\x80", false},    {"\xc0\x80", false},    {"\xed\xa0\x80", false},
      {"\xff", false},    {"\xe2\x82", false},    {"\xf4\x90\x80\x80", false},
  };
  for (const Case& c : cases) {
    for (size_t len = 0; len <= 24; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        std::string text = std::string(at, 'a') + c.bytes + std::string(len - at, 'b');
        EXPECT_EQ(is_utf8(text), c.valid) << testing::PrintToString(text);
        // Cut off inside the sequence at the end of the text.
        if (c.valid) {
          std::string cut = std::string(at, 'a') + c.bytes.substr(0, c.bytes.size() - 1);
          EXPECT_FALSE(is_utf8(cut)) << testing::PrintToString(cut);
        }
      }
    }
  }
}

}  // namespace
}  // namespace nusk
