#include "server/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

struct SplitCase {
  std::string_view text;
  std::vector<std::string_view> words;
};

class SplitRespectingQuotesTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitRespectingQuotesTest, Splits) {
  EXPECT_EQ(Pelorin::SplitRespectingQuotes(GetParam().text), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitRespectingQuotesTest,
    testing::Values(SplitCase{"", {}}, SplitCase{"   ", {}}, SplitCase{"a", {"a"}},
                    SplitCase{"a b", {"a", "b"}}, SplitCase{"  a    b  ", {"a", "b"}},
                    SplitCase{"a\tb c", {"a\tb", "c"}},
                    SplitCase{"say \"hello  world\" now", {"say", "\"hello  world\"", "now"}},
                    SplitCase{"x\"a b\"y z", {"x\"a b\"y", "z"}},
                    SplitCase{"open \"rest of  line", {"open", "\"rest of  line"}},
                    SplitCase{"\"\"", {"\"\""}}, SplitCase{"k \"\" v", {"k", "\"\"", "v"}}));

TEST(WordScannerTest, ReportsWhetherSeparatorsWereSingleSpaces) {
  Pelorin::WordScanner single("a b \"c  d\"");
  while (!single.Next().empty()) {
  }
  EXPECT_TRUE(single.SingleSpaced());

  Pelorin::WordScanner double_spaced("a  b");
  while (!double_spaced.Next().empty()) {
  }
  EXPECT_FALSE(double_spaced.SingleSpaced());

  // Spaces before the first word and after the last are no separators.
  Pelorin::WordScanner padded("  a b  ");
  while (!padded.Next().empty()) {
  }
  EXPECT_TRUE(padded.SingleSpaced());
}

}  // namespace
