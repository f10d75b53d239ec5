#include "server/banner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/unicode_text.h"
#include "stdout_capture.h"

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // start ends just past the last line break, so it equals text.size() only if nothing follows
  // that break: "a\n\nb\n" gives "a", "", "b" and start 5.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line break";
  return lines;
}

std::u32string CodePoints(std::string_view text) {
  std::u32string result;
  while (!text.empty()) {
    char32_t code_point = 0;
    bool valid = false;
    const std::size_t length = platform::DecodeUtf8(text, code_point, valid);
    EXPECT_TRUE(valid);
    result.push_back(code_point);
    text.remove_prefix(length);
  }
  return result;
}

TEST(BannerTest, HasThePictureAndTheLetteringWithoutColourWhenNotATerminal) {
  StdoutCapture capture;
  Pelorin::DisplayPelorinArt();
  const std::string output = capture.Finish();
  EXPECT_EQ(output.find('\x1b'), std::string::npos);

  const std::vector<std::string> lines = SplitLines(output);
  // Picture (13 lines) and its blank line; a blank line, 6 lettering rows, a
  // blank line.
  ASSERT_EQ(lines.size(), 13u + 1 + 1 + 6 + 1);
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_FALSE(lines[i].empty()) << "picture line " << i;
    EXPECT_LE(CodePoints(lines[i]).size(), 43u) << "picture line " << i;
  }
  EXPECT_EQ(lines[13], "");
  EXPECT_EQ(lines[14], "");
  const std::u32string letter_pieces = U"\u2588\u2550\u2551\u2554\u2557\u255A\u255D ";
  for (std::size_t i = 15; i < 21; ++i) {
    const std::u32string row = CodePoints(lines[i]);
    // Stops the test on a short row, because row[4] below needs at least five code points.
    ASSERT_EQ(row.size(), 4u + 53) << "lettering row " << i;
    EXPECT_EQ(row.substr(0, 4), U"    ");
    EXPECT_NE(row[4], U' ') << "lettering row " << i << " is indented by more than 4";
    EXPECT_EQ(row.find_first_not_of(letter_pieces), std::u32string::npos) << "row " << i;
  }
  EXPECT_EQ(lines[21], "");
}

}  // namespace
