/*
 * Checks how the key of a SET, GET or DEL line is found, and that hinting at such keys changes
 * nothing while another thread rewrites the string store. The first test runs the parser over a
 * table of lines. The second calls PrefetchKeysOfLines on the main thread against a writer thread,
 * with an atomic flag telling it when the writer is finished.
 */
#include "server/key_prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fresh_keyspace_test.h"
#include "server/keyspace.h"

namespace {

TEST(KeyPrefetchTest, FindsTheStringKeyOfALine) {
  const struct {
    std::string_view line;
    std::string_view key;
  } cases[] = {
      {"SET k v", "k"},
      {"set key:1 some value", "key:1"},
      {"GET key:2", "key:2"},
      {"gEt  spaced", "spaced"},
      {"  DEL k", "k"},
      {"DEL k\t", "k"},
      {"SETX k v", ""},
      {"HSET h f v", ""},
      {"GET", ""},
      {"GET ", ""},
      {"", ""},
      {"S\xC3\xA9T k v", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pelorin::StringKeyOfLine(c.line), c.key) << c.line;
  }
}

class KeyPrefetchStoreTest : public testing_support::FreshKeyspaceTest {};

// The hints read the tables while other threads grow and empty them; meant for the sanitizer
// builds, which report a hint that reads what its lock does not order or memory already freed.
TEST_F(KeyPrefetchStoreTest, HintsRunBesideWritersThatGrowAndEmptyTheTables) {
  constexpr int kKeys = 20000;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("key:" + std::to_string(i));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 3; ++round) {
      for (const std::string& key : keys) Pelorin::StringStoreSet(key, "value");
      for (const std::string& key : keys) Pelorin::StringStoreRemove(key);
    }
    done = true;
  });
  std::vector<std::string> lines;
  for (const std::string& key : keys) lines.push_back("GET " + key);
  // The views point into lines, so lines must stay unchanged for as long as the hint loop runs.
  const std::vector<std::string_view> run(lines.begin(), lines.end());
  std::size_t hinted = 0;
  // The body runs before done is tested, so one pass is made even if the writer finishes first.
  // The inner loop takes full runs and leaves out a shorter tail.
  do {
    for (std::size_t i = 0; i + Pelorin::kStringPrefetchRun <= run.size();
         i += Pelorin::kStringPrefetchRun) {
      Pelorin::PrefetchKeysOfLines(
          std::span<const std::string_view>(run).subspan(i, Pelorin::kStringPrefetchRun));
      ++hinted;
    }
  } while (!done);
  writer.join();
  EXPECT_GT(hinted, 0u);
  EXPECT_EQ(Pelorin::StringStoreSize(), 0u);  // the hints changed nothing
}

}  // namespace
