/*
 * Checks how a LineFramer turns reads of any size into lines ended by "\r\n". Feed adds bytes,
 * NextLine hands out complete lines one at a time, and PeekLines shows lines ahead without taking
 * them. What has no line end yet is held back for the next Feed, and its size is what the limit is
 * measured on.
 */
#include "server/line_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Pelorin::LineFramer;

// Feeds `reads` one after another and collects every line that becomes complete.
std::vector<std::string> Frame(const std::vector<std::string>& reads, LineFramer& framer) {
  // Takes out every complete line after each read, as far as NextLine gives one. The view is
  // copied into a string at once, so the result does not depend on the framer's buffer during
  // later reads.
  std::vector<std::string> lines;
  std::string_view line;
  for (const std::string& read : reads) {
    framer.Feed(read);
    while (framer.NextLine(line)) lines.emplace_back(line);
  }
  return lines;
}

struct FramingCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> lines;
  // Bytes left waiting for a line end after the last read. A "\r" without its "\n" counts:
  // "PING\r" holds back 5.
  std::size_t held_back;
};

TEST(LineFramerTest, CutsReadsIntoLines) {
  // Empty lines are dropped but a line of blanks is kept. In "A\r\r\n" only the last "\r" belongs
  // to the line end, so the line is "A\r".
  const std::vector<FramingCase> cases = {
      {"empty and blank pieces", {"PING\r\n\r\n   \r\nPING\r\n"}, {"PING", "   ", "PING"}, 0},
      {"line across reads", {"GET k", "ey\r\n"}, {"GET key"}, 0},
      {"cr and lf in separate reads", {"PING\r", "\nPING\r\n"}, {"PING", "PING"}, 0},
      {"lone cr and lone lf do not split", {"A\rB\nC\r\n"}, {"A\rB\nC"}, 0},
      {"cr cr lf", {"A\r\r\n"}, {"A\r"}, 0},
      {"trailing piece held back", {"PING\r\nECHO x"}, {"PING"}, 6},
      {"trailing cr held back", {"PING\r"}, {}, 5},
      {"character cut by a read", {"ECHO h\xC3", "\xA9\r\n"}, {"ECHO h\xC3\xA9"}, 0},
      {"four-byte character in four reads",
       {"ECHO \xF0", "\x9F", "\x98", "\x80\r\n"},
       {"ECHO \xF0\x9F\x98\x80"},
       0},
      {"byte by byte", {"P", "I", "N", "G", "\r", "\n"}, {"PING"}, 0},
      {"only line ends", {"\r\n\r\n", "\r", "\n"}, {}, 0},
  };
  for (const FramingCase& c : cases) {
    LineFramer framer;
    EXPECT_EQ(Frame(c.reads, framer), c.lines) << c.name;
    EXPECT_EQ(framer.HeldBackBytes(), c.held_back) << c.name;
  }
}

TEST(LineFramerTest, HeldBackPieceBecomesALineOnlyWithItsLineEnd) {
  LineFramer framer;
  std::string_view line;
  framer.Feed("SET k v");
  EXPECT_FALSE(framer.NextLine(line));
  framer.Feed("alue");
  EXPECT_FALSE(framer.NextLine(line));
  framer.Feed("\r\nPI");
  ASSERT_TRUE(framer.NextLine(line));
  EXPECT_EQ(line, "SET k value");
  EXPECT_FALSE(framer.NextLine(line));
  EXPECT_EQ(framer.HeldBackBytes(), 2u);
}

TEST(LineFramerTest, HeldBackLimit) {
  LineFramer framer;
  const std::string chunk(1024 * 1024, 'x');
  for (std::size_t fed = 0; fed < Pelorin::kMaxHeldBackLineBytes; fed += chunk.size()) {
    framer.Feed(chunk);
  }
  std::string_view line;
  EXPECT_FALSE(framer.NextLine(line));
  EXPECT_FALSE(framer.HeldBackLineTooLong());  // Exactly at the limit.
  // One byte more passes the limit, so a piece of exactly the limit's size is still accepted.
  framer.Feed("y");
  EXPECT_FALSE(framer.NextLine(line));
  EXPECT_TRUE(framer.HeldBackLineTooLong());
  // Complete lines before the piece do not count towards it.
  LineFramer other;
  other.Feed(chunk + "\r\n" + "z");
  ASSERT_TRUE(other.NextLine(line));
  EXPECT_EQ(line.size(), chunk.size());
  EXPECT_FALSE(other.NextLine(line));
  EXPECT_EQ(other.HeldBackBytes(), 1u);
}

TEST(LineFramerTest, PeekLinesLooksAheadWithoutTakingAnything) {
  LineFramer framer;
  framer.Feed("PING\r\n\r\nGET a\r\nSET b");
  std::string_view ahead[4];
  // There is room for four, but the empty line is skipped and "SET b" has no line end, which
  // leaves two.
  ASSERT_EQ(framer.PeekLines(ahead), 2u);
  EXPECT_EQ(ahead[0], "PING");
  EXPECT_EQ(ahead[1], "GET a");
  std::string_view line;
  ASSERT_TRUE(framer.NextLine(line));
  EXPECT_EQ(line, "PING");
  framer.Feed(" 1\r");
  // The held-back piece is complete only with its "\n"; at most out.size() lines are given.
  ASSERT_EQ(framer.PeekLines(std::span<std::string_view>(ahead, 1)), 1u);
  EXPECT_EQ(ahead[0], "GET a");
  EXPECT_EQ(framer.PeekLines(ahead), 1u);
  framer.Feed("\n");
  ASSERT_EQ(framer.PeekLines(ahead), 2u);
  EXPECT_EQ(ahead[1], "SET b 1");
  ASSERT_TRUE(framer.NextLine(line));
  EXPECT_EQ(line, "GET a");
  ASSERT_TRUE(framer.NextLine(line));
  EXPECT_EQ(line, "SET b 1");
  EXPECT_EQ(framer.PeekLines(ahead), 0u);
}

TEST(LineFramerTest, DecodesEachLine) {
  LineFramer framer;
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, written EF BF BD. Decoding must work on
  // the joined line: the table above has characters cut between reads that come out whole.
  EXPECT_EQ(Frame({"ECHO \xFF\r\n"}, framer), std::vector<std::string>{"ECHO \xEF\xBF\xBD"});
}

}  // namespace
