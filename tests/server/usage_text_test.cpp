#include <gtest/gtest.h>

#include <string>

#include "server/options.h"
#include "stdout_capture.h"
#include "usage_text_expected.h"

namespace {

TEST(UsageTextTest, IsPrintedByteForByte) {
  StdoutCapture capture;
  Pelorin::DisplayHelp();
  EXPECT_EQ(capture.Finish(), kExpectedUsageText);
}

}  // namespace
