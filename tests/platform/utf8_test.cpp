/*
 * Checks UTF-8 repair, validation, decoding, encoding and prefix length against byte strings
 * written out by hand. The repair table runs each input through both RepairedUtf8 and
 * IsWellFormedUtf8, and the decode table sends valid results back through AppendUtf8, so the
 * functions are held to one notion of well-formed text. The tests share only a constant string and
 * can run in any order.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A std::string, so that the tables can join it to literals and to itself with +.
const std::string kFffd(platform::kReplacementCharacter);

TEST(Utf8Test, RepairReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: "\xFFb" would be one escape too large for a char.
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\x80\x80", kFffd + kFffd},  // Lone continuation bytes.
      {"\xE2\x82"
       "A",
       kFffd + "A"},                                        // Truncated sequence: one U+FFFD.
      {"\xE2\x82", kFffd},                                  // Truncated at the end.
      {"\xF0\x9F\x98", kFffd},                              // Truncated four-byte sequence.
      {"\xF0\x9F\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},     // Cut by the next sequence.
      {"\xC0\xAF", kFffd + kFffd},                          // Overlong form.
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},              // Overlong three-byte form.
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // Surrogate.
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // Past U+10FFFF.
      {"\xF5\x80", kFffd + kFffd},                          // No lead byte beyond F4.
      {"\xC3"
       "\xC3\xA9",
       kFffd + "\xC3\xA9"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // The eight-byte ASCII steps stop at the right byte wherever it lies.
      {"0123456789abcde\xFF", "0123456789abcde" + kFffd},
      {"01234567\xE2\x82\xAC"
       "89abcdef",
       "01234567\xE2\x82\xAC"
       "89abcdef"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::RepairedUtf8(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
    // Repair leaves well-formed input unchanged, so comparing the two columns also gives the
    // expected verdict.
    EXPECT_EQ(platform::IsWellFormedUtf8(c.bytes), c.bytes == c.text)
        << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Test, DecodeGivesTheCodePointOrTheIllFormedSubpartsLength) {
  struct Case {
    std::string bytes;
    // For ill-formed input, the bytes to skip as one unit: 2 for the cut-off E2 82, but 1 for C0
    // AF, as C0 can start nothing.
    std::size_t length;
    bool valid;
    char32_t code_point;
  };
  const std::vector<Case> cases = {
      {"", 0, false, 0},
      {"A", 1, true, U'A'},
      {"\xC3\xA9", 2, true, U'\u00E9'},
      {"\xE2\x82\xAC", 3, true, U'\u20AC'},
      {"\xF0\x9F\x98\x80", 4, true, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 4, true, U'\U0010FFFF'},
      {"\xE2\x82", 2, false, 0},
      {"\xF0\x9F\x98"
       "A",
       3, false, 0},
      {"\xC0\xAF", 1, false, 0},
      {"\xED\xA0\x80", 1, false, 0},
      {"\x80", 1, false, 0},
  };
  for (const Case& c : cases) {
    char32_t code_point = 0;
    // Starts as the opposite of the expected result, so a decoder that never sets it fails.
    bool valid = !c.valid;
    EXPECT_EQ(platform::DecodeUtf8(c.bytes, code_point, valid), c.length)
        << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(valid, c.valid) << ::testing::PrintToString(c.bytes);
    if (c.valid) {
      EXPECT_EQ(code_point, c.code_point) << ::testing::PrintToString(c.bytes);
      std::string encoded;
      platform::AppendUtf8(encoded, code_point);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
}

TEST(Utf8Test, WellFormedPrefixEndsBeforeTheFirstIllFormedByte) {
  EXPECT_EQ(platform::WellFormedUtf8Prefix(""), 0u);
  EXPECT_EQ(platform::WellFormedUtf8Prefix("abc"), 3u);
  // Two letters and the two-byte C3 A9 make 4; the unfinished E2 82 is not counted.
  EXPECT_EQ(platform::WellFormedUtf8Prefix("ab\xC3\xA9\xE2\x82"), 4u);
  EXPECT_EQ(platform::WellFormedUtf8Prefix("0123456789\xFF"), 10u);
}

}  // namespace
