// Fault tests of the whole server process on loopback: many connections, descriptor
// exhaustion, a client that never reads, kill -9 during snapshots, SIGTERM under write load
// and bad input over the wire. Each test is bounded in time by the deadlines of its reads.
//
// The quick sizes run with every test run. PELORIN_FAULT_TESTS=1 selects the full sizes
// (`make fault-tests`): 10,000 connections, more kill rounds over a larger keyspace, KEYS over a
// million keys.
#include <absl/strings/str_cat.h>
#include <fcntl.h>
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
#include "process_descriptors.h"
#include "wire_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildServer;
using testing_support::FillStrings;
using testing_support::FullSize;
using testing_support::RaiseDescriptorLimit;
using testing_support::SplitKeys;
using testing_support::WireClient;

class FaultProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "pelorin_fault_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string directory_;
};

TEST_F(FaultProcessTest, ManyConcurrentConnectionsAreHeldOpenAndServed) {
  const int count = FullSize() ? 10000 : 1000;
  // The test's own connections plus some for itself, and the same again for the server.
  const rlim_t needed = static_cast<rlim_t>(count) + 200;
  if (!RaiseDescriptorLimit(needed)) {
    GTEST_SKIP() << "the hard descriptor limit is below " << needed
                 << "; raise it (ulimit -Hn) to run this test";
  }
  ChildServer server(PELORIN_BINARY, directory_, {"--no-backup"}, needed + 100);
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();

  std::vector<WireClient> clients(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)].Connect(server.port())) << "connection " << i;
  }
  // Every connection is served while all are open: a request on each, then the replies.
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(
        clients[static_cast<std::size_t>(i)].Send(absl::StrCat("SET c", i, " ", i, "\r\n")));
  }
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(clients[static_cast<std::size_t>(i)].ReadLine(60s), "+OK\r\n") << "connection " << i;
  }
  for (int i = count - 1; i >= 0; i -= 97) {
    EXPECT_EQ(clients[static_cast<std::size_t>(i)].Command(absl::StrCat("GET c", i)),
              absl::StrCat("+", i, "\r\n"));
  }
  std::cout << "[ figures  ] " << count << " connections held open and served\n";
}

TEST_F(FaultProcessTest, DescriptorExhaustionRefusesOnlyTheExcessAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks a virtual call by writing the object into a pipe, which a process without
  // free descriptors cannot open, so it reports every such call as wrong.
  GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
  // A low limit: the server runs out of descriptors after a few dozen connections.
  constexpr int kAttempts = 100;
  constexpr int kSpare = 50;
  ChildServer server(PELORIN_BINARY, directory_, {"--no-backup"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
  ASSERT_TRUE(testing_support::LeaveSpareDescriptors(server.pid(), kSpare));

  // Connections beyond the limit may complete their handshake in the kernel's queue, but the
  // server cannot accept them, so they are not served.
  std::vector<WireClient> clients(kAttempts);
  for (WireClient& client : clients) {
    if (client.Connect(server.port())) client.Send("PING\r\n");
  }
  std::vector<int> served;
  std::vector<int> waiting;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; i < kAttempts; ++i) {
    WireClient& client = clients[static_cast<std::size_t>(i)];
    const auto left = std::max<std::chrono::milliseconds>(
        50ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now()));
    if (client.connected() && client.ReadLine(left) == "+PONG\r\n") {
      served.push_back(i);
    } else {
      waiting.push_back(i);
    }
  }
  ASSERT_FALSE(waiting.empty()) << "the descriptor limit was never reached";
  ASSERT_GT(served.size(), 10u);
  EXPECT_NE(server.Output().find("Server error: "), std::string::npos) << server.Output();

  // The connections it has keep working.
  for (int i : served) {
    EXPECT_EQ(clients[static_cast<std::size_t>(i)].Command("ECHO still"), "+still\r\n");
  }

  // Freeing descriptors lets it accept again: the waiting connections get their PING answered.
  const std::size_t freed = std::min<std::size_t>(served.size(), waiting.size() + 5);
  for (std::size_t k = 0; k < freed; ++k) clients[static_cast<std::size_t>(served[k])].Close();
  int recovered = 0;
  for (int i : waiting) {
    WireClient& client = clients[static_cast<std::size_t>(i)];
    // A connection whose handshake the kernel dropped is reset; the others are answered.
    if (client.connected() && client.ReadLine(20s) == "+PONG\r\n") ++recovered;
  }
  if (freed >= waiting.size() + 5) {
    EXPECT_EQ(recovered, static_cast<int>(waiting.size()));
  } else {
    EXPECT_GT(recovered, 0);
  }
  // However many of the waiting connections were let in, closing them leaves room for one
  // more: a connection made later is accepted and served.
  for (int i : waiting) clients[static_cast<std::size_t>(i)].Close();
  WireClient late(server.port());
  ASSERT_TRUE(late.connected());
  EXPECT_EQ(late.Command("PING", 20s), "+PONG\r\n");
  std::cout << "[ figures  ] " << kSpare << " spare descriptors: " << served.size() << " served, "
            << waiting.size() << " not accepted, " << recovered << " served after freeing " << freed
            << "\n";
}

TEST_F(FaultProcessTest, ClientThatNeverReadsStallsOnlyItself) {
  ChildServer server(PELORIN_BINARY, directory_, {"--no-backup"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
  WireClient setup(server.port());
  const std::string big(1 << 20, 'v');
  ASSERT_EQ(setup.Command("SET big " + big), "+OK\r\n");
  const long before = server.ResidentKilobytes();

  // Requests whose replies are large, sent until the connection takes no more; never read.
  WireClient stalled(server.port());
  ASSERT_TRUE(stalled.connected());
  const int flags = ::fcntl(stalled.fd(), F_GETFL);
  ::fcntl(stalled.fd(), F_SETFL, flags | O_NONBLOCK);
  std::string requests;
  for (int i = 0; i < 4096; ++i) requests += "GET big\r\n";
  std::size_t sent_total = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up && sent_total < (64u << 20)) {
    const ssize_t sent = ::send(stalled.fd(), requests.data(), requests.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      sent_total += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    // The socket is full. Wait a little to see whether the server reads any further.
    pollfd poll_fd{stalled.fd(), POLLOUT, 0};
    if (::poll(&poll_fd, 1, 500) == 0) break;
  }

  // Other connections are served normally meanwhile.
  WireClient other(server.port());
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(other.Command("SET o" + std::to_string(i) + " x", 5s), "+OK\r\n");
    ASSERT_EQ(other.Command("GET o" + std::to_string(i), 5s), "+x\r\n");
  }
  const long after = server.ResidentKilobytes();
  std::cout << "[ figures  ] never-reading client sent " << (sent_total >> 10)
            << " KiB of requests; server RSS " << before / 1024 << " MiB before, " << after / 1024
            << " MiB while stalled\n";
  // One stalled connection may hold some replies in memory, never an amount that grows with
  // what the peer sends.
  EXPECT_LT(after - before, 256 * 1024) << "kB";

  // Nor does it hold up the server's orderly stop for more than a short grace.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30s), 0) << server.Output().substr(0, 2000);
}

// Bad input: each case gets a clear reply or the specified error path, and a second
// connection is served normally after every case.
TEST_F(FaultProcessTest, BadInputOverTheWire) {
  ChildServer server(PELORIN_BINARY, directory_, {"--no-backup"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
  WireClient bystander(server.port());
  WireClient client(server.port());
  auto bystander_ok = [&](const std::string& what) {
    EXPECT_EQ(bystander.Command("PING", 30s), "+PONG\r\n") << "after " << what;
  };

  const std::string thousand_digits(1000, '9');
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {std::string("\x01\x02\x7f", 3), "-ERR unknown command '\x01\x02\x7f'\r\n"},
      {std::string("SET nul a\0b", 11), "+OK\r\n"},
      {"GET nul", std::string("+a\0b\r\n", 6)},
      {"SET bad \xff\xfe\xc3", "+OK\r\n"},
      {"GET bad", "+\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\r\n"},
      {"\xff\xfe", "-ERR unknown command '\xef\xbf\xbd\xef\xbf\xbd'\r\n"},
      {"SET q \"open quote", "+OK\r\n"},
      {"GET q", "+\"open quote\r\n"},
      {"ECHO \"a b", "+\"a b\r\n"},
      {"RPUSH ql \"x y", ":1\r\n"},
      {"LINDEX ql 0", "+\"x y\r\n"},
      {"HSET qh \"f g", "-ERR wrong number of arguments for 'hset' command\r\n"},
      {"RPUSH nums 1 2 3", ":3\r\n"},
      {"LRANGE nums " + thousand_digits + " 1", "-ERR value is not an integer or out of range\r\n"},
      {"LINDEX nums -" + thousand_digits, "-ERR value is not an integer or out of range\r\n"},
      {"LSET nums " + thousand_digits + " x", "-ERR value is not an integer or out of range\r\n"},
      {"LTRIM nums 0 " + thousand_digits, "-ERR value is not an integer or out of range\r\n"},
      {"LREM nums " + thousand_digits + " 1", "-ERR value is not an integer or out of range\r\n"},
      {"LPOS nums 2 RANK " + thousand_digits, ":1\r\n"},
      {"SET big " + thousand_digits, "+OK\r\n"},
      {"GET big", "+" + thousand_digits + "\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.Command(c.line), c.reply) << c.line.substr(0, 60);
  }
  bystander_ok("the short cases");

  // A 10 MiB line: stored and returned whole.
  const std::string ten_mib(10 << 20, 'x');
  EXPECT_EQ(client.Command("SET huge " + ten_mib, 60s), "+OK\r\n");
  ASSERT_TRUE(client.Send("GET huge\r\n"));
  EXPECT_EQ(client.ReadExactly(ten_mib.size() + 3, 60s), "+" + ten_mib + "\r\n");
  bystander_ok("a 10 MiB line");

  // A line of a million words, and LRANGE over the million elements it made.
  std::string words = "RPUSH million";
  words.reserve(words.size() + 2'000'000);
  for (int i = 0; i < 1'000'000; ++i) words += " w";
  EXPECT_EQ(client.Command(words, 120s), ":1000000\r\n");
  ASSERT_TRUE(client.Send("LRANGE million 0 -1\r\n"));
  std::string expected_range = "*\r\n";
  expected_range.reserve(3 + 4'000'000);
  for (int i = 0; i < 1'000'000; ++i) expected_range += "+w\r\n";
  EXPECT_EQ(client.ReadExactly(expected_range.size(), 120s), expected_range);
  EXPECT_EQ(client.Command("LLEN million"), ":1000000\r\n");
  bystander_ok("a million words");

  // A line over the 64 MiB limit ends that connection through its error path; nothing of it
  // runs and the other connections go on.
  {
    WireClient flooder(server.port());
    const std::string chunk(1 << 20, 'z');
    ASSERT_TRUE(flooder.Send("SET flood "));
    bool cut_off = false;
    for (int i = 0; i < 80 && !cut_off; ++i) cut_off = !flooder.Send(chunk);
    if (!cut_off) flooder.Send("\r\n");
    EXPECT_TRUE(flooder.WaitForClose(60s));
    EXPECT_TRUE(server.WaitForOutput("Error handling client ", 10s));
  }
  bystander_ok("a line over 64 MiB");
  EXPECT_EQ(client.Command("TYPE flood"), "+none\r\n");
  EXPECT_EQ(client.Command("GET nul"), std::string("+a\0b\r\n", 6));
}

// Many clients at once sending random fragments of commands, random bytes and random line
// ends, and leaving by a close or a reset at random moments, some in pipeline mode with lines
// still queued: the server serves everyone else throughout and ends cleanly (under the
// sanitizers a report would make its exit status non-zero).
TEST_F(FaultProcessTest, ChaoticClientsLeaveTheServerServing) {
  ChildServer server(PELORIN_BINARY, directory_, {"--no-backup"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
  const std::string_view kFragments[] = {
      "SET k v",       "GET k",    "LPUSH l a b", "RPOP l", "HSET h f v", "HGETALL h",
      "LRANGE l 0 -1", "PIPELINE", "EXEC",        "QUIT",   "AUTH x",     "KEYS *",
      "DEL k",         "\"",       " ",           "\t",     "\xff",       "\xc3",
      "\xe2\x82",      "\r",       "\n",          "\r\n",   "\r\n\r\n",   std::string_view("\0", 1),
      "LSET l 0",      "PING",     "pipeline x",  "exec y", "TYPE l",     "LPOS l a RANK -1",
      "LTRIM l 1 0"};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(77 + t));
      for (int session = 0; session < 60; ++session) {
        WireClient client(server.port());
        if (!client.connected()) {
          ++failures;
          return;
        }
        const int sends = 1 + static_cast<int>(random() % 30);
        for (int i = 0; i < sends; ++i) {
          std::string bytes;
          const int pieces = 1 + static_cast<int>(random() % 12);
          for (int p = 0; p < pieces; ++p) {
            bytes += kFragments[random() % std::size(kFragments)];
            if (random() % 8 == 0) bytes.push_back(static_cast<char>(random()));
            if (random() % 3 == 0) bytes += "\r\n";
          }
          if (!client.Send(bytes)) break;
        }
        if (random() % 2 == 0) {
          // A reset instead of an orderly close.
          const linger option{1, 0};
          ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
        }
        client.Close();
      }
    });
  }
  WireClient watcher(server.port());
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(watcher.Command(absl::StrCat("ECHO ", i), 10s), absl::StrCat("+", i, "\r\n"));
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(watcher.Command("PING", 10s), "+PONG\r\n");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(60s), 0);
}

TEST_F(FaultProcessTest, KeysOverAMillionKeys) {
  const int count = FullSize() ? 1'000'000 : 100'000;
  ChildServer server(PELORIN_BINARY, directory_, {"--no-backup"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
  WireClient client(server.port());
  FillStrings(client, "key", count);
  const auto keys = client.Command("KEYS *", 120s);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(SplitKeys(*keys).size(), static_cast<std::size_t>(count));
  const auto some = client.Command("KEYS key1234?", 60s);
  EXPECT_EQ(some,
            "+key12340\nkey12341\nkey12342\nkey12343\nkey12344\nkey12345\n"
            "key12346\nkey12347\nkey12348\nkey12349\r\n");
  WireClient other(server.port());
  EXPECT_EQ(other.Command("PING"), "+PONG\r\n");
}

}  // namespace
