// Fault tests of the snapshots of the whole server process: kill -9 at random moments while
// snapshots of a large keyspace are written, and SIGTERM under write load. Each test is bounded
// in time by the deadlines of its reads.
//
// The quick sizes run with every test run; PELORIN_FAULT_TESTS=1 selects the full sizes
// (`make fault-tests`).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fault_support.h"
#include "server/server_runtime.h"
#include "wire_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildServer;
using testing_support::FillStrings;
using testing_support::FullSize;
using testing_support::SplitKeys;
using testing_support::ValueFor;
using testing_support::WireClient;

class SnapshotFaultProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "pelorin_snapshot_fault_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string directory_;
};

// The state written in round r: the base keys, "round" = r, the list "hist" = 1..r and the
// hash "marks" with fields 1..r. Restoring any snapshot must give exactly one such state.
void WriteRoundState(WireClient& client, int round) {
  std::string hist = "RPUSH hist";
  std::string marks = "HMSET marks";
  for (int i = 1; i <= round; ++i) {
    absl::StrAppend(&hist, " ", i);
    absl::StrAppend(&marks, " ", i, " m", i);
  }
  ASSERT_TRUE(client.Command("DEL hist").has_value());
  ASSERT_TRUE(client.Command("DEL marks").has_value());
  if (round > 0) {
    ASSERT_EQ(client.Command(hist), absl::StrCat(":", round, "\r\n"));
    ASSERT_EQ(client.Command(marks), "+OK\r\n");
  }
  ASSERT_EQ(client.Command("SET round " + std::to_string(round)), "+OK\r\n");
}

// Checks that the server holds the state of some round, and returns it (-1 when it does not).
int LoadedRound(WireClient& client, int base_keys, std::mt19937& random) {
  const auto round_reply = client.Command("GET round");
  if (!round_reply || round_reply->size() < 4 || (*round_reply)[0] != '+') return -1;
  const int round = std::atoi(round_reply->c_str() + 1);
  std::string expected_list = "*\r\n";
  std::set<std::string> expected_marks;
  for (int i = 1; i <= round; ++i) {
    absl::StrAppend(&expected_list, "+", i, "\r\n");
    expected_marks.insert(std::to_string(i) + "=m" + std::to_string(i));
  }
  client.Send("LRANGE hist 0 -1\r\nECHO #end\r\n");
  const auto list = client.ReadUntilEnding("+#end\r\n", 60s);
  EXPECT_EQ(list, expected_list + "+#end\r\n") << "round " << round;
  client.Send("HGETALL marks\r\nECHO #end\r\n");
  const auto marks = client.ReadUntilEnding("+#end\r\n", 60s);
  std::set<std::string> got_marks;
  if (marks) {
    std::vector<std::string> lines;
    for (std::size_t start = 3; start + 2 < marks->size();) {
      const std::size_t end = marks->find("\r\n", start);
      lines.push_back(marks->substr(start + 1, end - start - 1));
      start = end + 2;
    }
    lines.pop_back();  // The sentinel.
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2)
      got_marks.insert(lines[i] + "=" + lines[i + 1]);
  }
  EXPECT_EQ(got_marks, expected_marks) << "round " << round;
  const auto keys = client.Command("KEYS *", 60s);
  EXPECT_TRUE(keys.has_value());
  if (keys) {
    // hist and marks are absent in round 0 (an empty list or hash is never stored).
    EXPECT_EQ(SplitKeys(*keys).size(), static_cast<std::size_t>(base_keys) + (round > 0 ? 3 : 1))
        << "round " << round;
  }
  for (int sample = 0; sample < 50; ++sample) {
    const int i = static_cast<int>(random() % static_cast<unsigned>(base_keys));
    EXPECT_EQ(client.Command(absl::StrCat("GET b", i)),
              absl::StrCat("+", ValueFor("b", i), "\r\n"));
  }
  return round;
}

TEST_F(SnapshotFaultProcessTest, KillNineDuringSnapshotsAlwaysLeavesACompleteSnapshot) {
  const int base_keys = FullSize() ? 400000 : 60000;
  const int rounds = FullSize() ? 40 : 20;
  std::mt19937 random(20240131);

  // Round 0: the base keyspace, saved in full, which also measures how long a snapshot takes.
  std::chrono::milliseconds snapshot_time{};
  std::string first_output;
  {
    ChildServer server(PELORIN_BINARY, directory_, {"--max-backups", "4"});
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    WireClient client(server.port());
    FillStrings(client, "b", base_keys);
    WriteRoundState(client, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client.Command("SAVE", 120s), "+OK\r\n");
    snapshot_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    first_output = server.Output();
    server.Signal(SIGKILL);
    server.Wait();
  }

  int completed = 0;  // Rounds whose own snapshot was the one loaded next.
  int earlier = 0;    // Rounds cut short, after which an earlier snapshot was loaded.
  int last_loaded = 0;
  for (int round = 1; round <= rounds; ++round) {
    ChildServer server(PELORIN_BINARY, directory_, {"--max-backups", "4"});
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    const std::string output = server.Output();
    ASSERT_NE(output.find("Data successfully loaded from backup: "), std::string::npos)
        << output << "\nfirst server:\n"
        << first_output;
    ASSERT_EQ(output.find("Error loading data from backup"), std::string::npos) << output;
    WireClient client(server.port());
    const int loaded = LoadedRound(client, base_keys, random);
    ASSERT_GE(loaded, 0);
    // Only states that were written can come back, and never an older one than the last load.
    ASSERT_LE(loaded, round - 1);
    ASSERT_GE(loaded, last_loaded);
    if (round > 1) (loaded == round - 1 ? completed : earlier)++;
    last_loaded = loaded;

    WriteRoundState(client, round);
    // Kill at a random moment from just before the snapshot begins to just after it ends.
    const auto delay = std::chrono::microseconds(
        random() % static_cast<unsigned>(1 + 1300 * snapshot_time.count()));
    ASSERT_EQ(client.Command("BGSAVE"), "+Background saving started\r\n");
    std::this_thread::sleep_for(delay);
    server.Signal(SIGKILL);
    server.Wait();
  }
  std::cout << "[ figures  ] " << rounds << " kill -9 rounds over " << base_keys
            << " keys (snapshot " << snapshot_time.count() << " ms): " << completed
            << " loaded that round's snapshot, " << earlier
            << " loaded an earlier complete one, none loaded a cut file\n";
}

TEST_F(SnapshotFaultProcessTest, SigtermUnderWriteLoadKeepsEveryAcknowledgedWrite) {
  constexpr int kWriters = 8;
  // Lines sent together, so that replies keep coming while the final snapshot is being taken.
  constexpr int kLinesPerSend = 16;
  std::vector<std::atomic<int>> acknowledged(kWriters);
  std::vector<int> acknowledged_before_signal(kWriters);
  {
    ChildServer server(PELORIN_BINARY, directory_, {});
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    {
      WireClient filler(server.port());
      FillStrings(filler, "b", 20000);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      acknowledged[w] = -1;
      writers.emplace_back([&, w] {
        WireClient client(server.port());
        // Each writer goes on until the server closes its connection (or stops answering).
        for (int j = 0; !stop; j += kLinesPerSend) {
          std::string lines;
          for (int k = j; k < j + kLinesPerSend; ++k) {
            absl::StrAppend(&lines, "SET w", w, "_", k, " ", k, "\r\n");
          }
          if (!client.Send(lines)) return;
          for (int k = j; k < j + kLinesPerSend; ++k) {
            if (client.ReadLine(10s) != "+OK\r\n") return;
            acknowledged[w] = k;
          }
        }
      });
    }
    // Let the load build up, then end the server in the middle of it.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (acknowledged[kWriters - 1] < 500 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(acknowledged[kWriters - 1], 500) << "the load did not build up within 120 s";
    for (int w = 0; w < kWriters; ++w) acknowledged_before_signal[w] = acknowledged[w];
    server.Signal(SIGTERM);
    const auto exit_code = server.Wait(120s);
    stop = true;
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(exit_code, 0);
    const std::string output = server.Output();
    EXPECT_NE(output.find("Server shutting down, performing final backup..."), std::string::npos)
        << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
    EXPECT_NE(output.find("Backup completed at "), std::string::npos);
  }

  // The final snapshot, loaded by a new server, holds every write that was acknowledged,
  // before the signal or after it.
  ChildServer server(PELORIN_BINARY, directory_, {});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
  WireClient client(server.port());
  int before = 0;
  int after = 0;
  int lost = 0;
  for (int w = 0; w < kWriters; ++w) {
    const auto keys = client.Command("KEYS w" + std::to_string(w) + "_*", 60s);
    ASSERT_TRUE(keys.has_value());
    const std::vector<std::string> list = SplitKeys(*keys);
    const std::set<std::string> stored(list.begin(), list.end());
    for (int j = 0; j <= acknowledged[w]; ++j) {
      if (stored.count(absl::StrCat("w", w, "_", j)) == 0) ++lost;
    }
    before += acknowledged_before_signal[w] + 1;
    after += acknowledged[w] - acknowledged_before_signal[w];
  }
  EXPECT_EQ(lost, 0) << "acknowledged writes missing from the final snapshot";
  std::cout << "[ figures  ] SIGTERM under load: " << before << " writes acknowledged before the "
            << "signal, " << after << " after it, " << lost << " of them lost\n";
}

}  // namespace
