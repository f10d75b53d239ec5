/*
 * Checks the start-up banner twice: as captured console output, where the layout is measured and
 * no escape byte may appear, and on a pseudo-terminal, where colour codes must surround it. The
 * second test compares the bytes between those codes with a fresh capture, so the layout needs
 * checking only in the first.
 */
#include "server/banner.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "console_capture.h"
#include "platform/utf8.h"

namespace {

// Splits at each line break and keeps empty lines: "a\n\nb\n" gives "a", "", "b". With "a\nb" the
// tail "b" is left out and the check fails, since start is 2 and the size 3.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line break";
  return lines;
}

// Widths are compared in code points because a block character such as U+2588 takes three bytes in
// UTF-8.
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
  testing_support::ConsoleCapture capture;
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
    // Stops the test on a wrong width, since row[4] is read below.
    ASSERT_EQ(row.size(), 4u + 53) << "lettering row " << i;
    EXPECT_EQ(row.substr(0, 4), U"    ");
    EXPECT_NE(row[4], U' ') << "lettering row " << i << " is indented by more than 4";
    EXPECT_EQ(row.find_first_not_of(letter_pieces), std::u32string::npos) << "row " << i;
  }
  EXPECT_EQ(lines[21], "");
}

TEST(BannerTest, IsBrightYellowOnATerminal) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  termios mode{};
  ASSERT_EQ(::tcgetattr(terminal, &mode), 0);
  ::cfmakeraw(&mode);  // No "\n" to "\r\n" translation: the bytes arrive as written.
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &mode), 0);

  // Keeps the real standard output so it can be put back before the results are reported.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(::dup2(terminal, STDOUT_FILENO), 0);
  Pelorin::DisplayPelorinArt();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(terminal);

  std::string output;
  char buffer[4096];
  // Both descriptors of the terminal side are closed by now, so after the last byte read returns 0
  // or an error instead of blocking, and either ends the loop.
  for (ssize_t read; (read = ::read(master, buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(read));
  }
  ::close(master);

  const std::string yellow = "\x1b[93m";
  const std::string reset = "\x1b[0m";
  // Keeps the unsigned subtractions below from wrapping around on short output.
  ASSERT_GT(output.size(), yellow.size() + reset.size());
  EXPECT_EQ(output.substr(0, yellow.size()), yellow);
  EXPECT_EQ(output.substr(output.size() - reset.size()), reset);
  // Between the two codes: exactly the plain banner.
  testing_support::ConsoleCapture capture;
  Pelorin::DisplayPelorinArt();
  EXPECT_EQ(output.substr(yellow.size(), output.size() - yellow.size() - reset.size()),
            capture.Finish());
}

}  // namespace
