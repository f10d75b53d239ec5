// A batch whose replies pass the 2147483647-byte limit, against the server as a child process:
// 300 LRANGE lines over a list of 2,000,000 elements (about 20 MB each, 6 GB together) run as
// one batch. The batch must fail once its replies pass the limit without holding all of them,
// so the server's peak resident memory grows by far less than the replies would take.
//
// Heavy: it makes the server hold about 2 GiB for a moment and runs for a few seconds. It runs
// in the optimised builds without sanitizers only, whose memory figures are the server's own
// (the sanitizers' allocators keep freed memory in quarantine and shadow every byte).
#include <absl/strings/str_cat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "child_process.h"
#include "wire_client.h"

namespace {

using testing_support::ChildServer;
using testing_support::WireClient;

// A field of the child's /proc status in kB (0 when it cannot be read).
long StatusKilobytes(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

class BatchMemoryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
    GTEST_SKIP() << "heavy: runs in the optimised build without sanitizers";
#endif
    std::string pattern = ::testing::TempDir() + "pelorin_batch_memory_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  std::string directory_;
};

TEST_F(BatchMemoryProcessTest, RepliesPastTheLimitFailTheBatchWithoutHoldingThemAll) {
  using namespace std::chrono_literals;
  ChildServer server(PELORIN_BINARY, directory_, {"--no-backup"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
  WireClient client(server.port());
  ASSERT_TRUE(client.connected());

  constexpr int kElements = 2000000;
  constexpr int kPerLine = 100000;
  for (int start = 0; start < kElements; start += kPerLine) {
    std::string line = "RPUSH big";
    for (int i = start; i < start + kPerLine; ++i) absl::StrAppend(&line, " ", 1000000 + i);
    ASSERT_EQ(client.Command(line, 60s), absl::StrCat(":", start + kPerLine, "\r\n"));
  }

  // The peak from here on is the batch's: clear the child's high-water mark of resident memory.
  {
    std::ofstream clear("/proc/" + std::to_string(server.pid()) + "/clear_refs");
    clear << "5";
  }
  const long before = StatusKilobytes(server.pid(), "VmRSS");
  ASSERT_GT(before, 0);

  std::string batch = "PIPELINE\r\n";
  for (int i = 0; i < 300; ++i) batch += "LRANGE big 0 -1\r\n";
  batch += "EXEC\r\n";
  ASSERT_TRUE(client.Send(batch));
  ASSERT_EQ(client.ReadLine(60s), "+OK\r\n");  // PIPELINE
  // Nothing of the batch is sent; the server ends the connection.
  ASSERT_TRUE(client.WaitForClose(120s));
  ASSERT_TRUE(server.WaitForOutput("the replies of the batch exceed 2147483647 bytes", 60s))
      << server.Output();

  const long peak = StatusKilobytes(server.pid(), "VmHWM");
  const long growth_mib = (peak - before) / 1024;
  std::cout << "[ figures  ] resident memory " << before / 1024 << " MiB before the batch, peak "
            << peak / 1024 << " MiB during it (+" << growth_mib << " MiB)\n";
  EXPECT_LT(growth_mib, 3 * 1024);

  // The server goes on serving.
  WireClient next(server.port());
  EXPECT_EQ(next.Command("LLEN big"), absl::StrCat(":", kElements, "\r\n"));
}

}  // namespace
