#include "platform/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UnicodeTextTest, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(platform::TrimWhiteSpace("  QUIT \r\n"), "QUIT");
  // No-break space, ideographic space, line separator around; inner white space
  // stays.
  EXPECT_EQ(platform::TrimWhiteSpace("\xC2\xA0\xE3\x80\x80"
                                     "a b\xE2\x80\xA8"),
            "a b");
  // A zero-width space is not white space.
  EXPECT_EQ(platform::TrimWhiteSpace("\xE2\x80\x8B"
                                     "x"),
            "\xE2\x80\x8B"
            "x");
  // A broken sequence at the end is kept, not mistaken for white space.
  EXPECT_EQ(platform::TrimWhiteSpace("x\xC2"), "x\xC2");
  EXPECT_EQ(platform::TrimWhiteSpace(" \t "), "");
  EXPECT_TRUE(platform::IsBlank("\xE2\x80\x83"));
  EXPECT_FALSE(platform::IsBlank(" . "));
}

TEST(UnicodeTextTest, CaseMappingIsOneToOneAndInvariant) {
  EXPECT_EQ(platform::ToUpperInvariant("pipeline"), "PIPELINE");
  EXPECT_EQ(platform::ToLowerInvariant("--Pipeline-TEST"), "--pipeline-test");
  // Non-ASCII letters map too; sharp s has no one-character upper case and
  // stays.
  EXPECT_EQ(platform::ToUpperInvariant("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
  EXPECT_EQ(platform::ToUpperInvariant("stra\xC3\x9F"
                                       "e"),
            "STRA\xC3\x9F"
            "E");
  // Dotless i keeps its own upper case; the mapping does not depend on any
  // locale.
  EXPECT_EQ(platform::ToUpperInvariant("\xC4\xB1"), "I");
  EXPECT_EQ(platform::ToUpperInvariant("i"), "I");
  // Bytes that are not UTF-8 are copied unchanged.
  EXPECT_EQ(platform::ToUpperInvariant("a\xFF"
                                       "b"),
            "A\xFF"
            "B");
}

}  // namespace
