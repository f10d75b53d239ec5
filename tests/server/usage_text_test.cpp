#include <gtest/gtest.h>

#include <string>

#include "console_capture.h"
#include "server/options.h"
#include "usage_text_expected.h"

namespace {

TEST(UsageTextTest, IsPrintedByteForByte) {
  testing_support::ConsoleCapture capture;
  Pelorin::DisplayHelp();
  EXPECT_EQ(capture.Finish(), kExpectedUsageText);
}

}  // namespace
