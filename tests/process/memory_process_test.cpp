// Resident memory of the whole server process: what an idle connection keeps resident, and
// that memory held by long lists comes back when they are trimmed. The server's resident set is
// read from /proc. The sanitizer builds keep freed memory in quarantine and add shadow memory,
// so resident figures say nothing there and these tests are skipped.
#include <absl/strings/str_cat.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fault_support.h"
#include "sanitized_build.h"
#include "wire_client.h"

namespace {

using testing_support::ChildServer;
using testing_support::RaiseDescriptorLimit;
using testing_support::WireClient;

class MemoryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::kSanitizedBuild)
      GTEST_SKIP() << "resident memory is not meaningful under the sanitizers";
    std::string pattern = ::testing::TempDir() + "pelorin_memory_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  std::string directory_;
};

// Each connection has a read buffer of 20480 bytes; only the pages that its reads touch may
// become resident, so an idle connection that has read one short line costs a few kB in all.
TEST_F(MemoryProcessTest, AnIdleConnectionKeepsLittleResident) {
  constexpr int kConnections = 1000;
  if (!RaiseDescriptorLimit(2 * kConnections + 200)) {
    GTEST_SKIP() << "the hard descriptor limit is too low for " << kConnections << " connections";
  }
  ChildServer server(PELORIN_BINARY, directory_, {"--no-backup"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
  WireClient first(server.port());
  ASSERT_EQ(first.Command("PING"), "+PONG\r\n");
  const long before = server.ResidentKilobytes();

  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<WireClient>(server.port()));
    ASSERT_EQ(clients.back()->Command("PING"), "+PONG\r\n") << "connection " << i;
  }
  const long after = server.ResidentKilobytes();
  const long per_connection = (after - before) * 1024 / kConnections;
  std::cout << "[ figures  ] " << per_connection << " resident bytes per idle connection\n";
  EXPECT_LT(per_connection, 12 * 1024);
}

// 40 lists of 200,000 elements, then each trimmed to one element: their storage shrinks with
// them, and the process's resident set comes back to within 32 MiB of where it started.
// The allocator is told to hand free memory at the top of each of its heaps back at once:
// by default it keeps an amount there that grows with the largest block freed so far, in
// each of its per-thread heaps, which on a machine of 15 processors came to some 31 MiB and
// would hide as much storage that the server failed to free.
TEST_F(MemoryProcessTest, TrimmedListsGiveTheirMemoryBack) {
  constexpr int kLists = 40;
  constexpr int kElements = 200000;
  constexpr int kPerPush = 10000;
  ChildServer server(PELORIN_BINARY, directory_, {"--no-backup"}, std::nullopt,
                     {"MALLOC_TRIM_THRESHOLD_=131072"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
  WireClient client(server.port());
  ASSERT_EQ(client.Command("PING"), "+PONG\r\n");
  const long before = server.ResidentKilobytes();

  for (int list = 0; list < kLists; ++list) {
    for (int first = 0; first < kElements; first += kPerPush) {
      std::string push = absl::StrCat("RPUSH list", list);
      for (int i = first; i < first + kPerPush; ++i) absl::StrAppend(&push, " element", i);
      ASSERT_EQ(client.Command(push), absl::StrCat(":", first + kPerPush, "\r\n"));
    }
  }
  const long filled = server.ResidentKilobytes();
  for (int list = 0; list < kLists; ++list) {
    ASSERT_EQ(client.Command(absl::StrCat("LTRIM list", list, " 0 0")), "+OK\r\n");
    ASSERT_EQ(client.Command(absl::StrCat("LLEN list", list)), ":1\r\n");
  }
  const long trimmed = server.ResidentKilobytes();
  std::cout << "[ figures  ] resident " << before / 1024 << " MiB at start, " << filled / 1024
            << " MiB filled, " << trimmed / 1024 << " MiB trimmed\n";
  EXPECT_GT(filled - before, 64 * 1024) << "kB: the lists should have taken memory";
  EXPECT_LT(trimmed - before, 32 * 1024) << "kB";
}

}  // namespace
