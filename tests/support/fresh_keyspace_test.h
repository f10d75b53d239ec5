// The fixture of tests that use the keyspace in this process: every test starts and ends on
// the default settings, an empty keyspace and a lowered change flag, whatever the test before
// it left.
#pragma once

#include <gtest/gtest.h>

#include "server/change_notification.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace testing_support {

class FreshKeyspaceTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  static void Reset() {
    Pelorin::ResetSettingsForTests();
    Pelorin::ResetKeyspaceForTests();
    Pelorin::ResetChangeNotificationForTests();
  }
};

}  // namespace testing_support
