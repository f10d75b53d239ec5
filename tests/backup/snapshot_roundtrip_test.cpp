#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup_system.h"
#include "backup/lock.h"
#include "backup/snapshot_date.h"
#include "backup/snapshot_files.h"
#include "backup/snapshot_loader.h"
#include "backup/snapshot_procedure.h"
#include "console_capture.h"
#include "platform/date_time.h"
#include "server/change_notification.h"
#include "server/keyspace.h"
#include "server/settings.h"
#include "test_files.h"

namespace Pelorin {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing_support::ConsoleCapture;

// Everything in the keyspace, in sorted maps, for comparisons.
struct KeyspaceContents {
  std::map<std::string, std::string> strings;
  std::map<std::string, std::vector<std::string>> lists;
  std::map<std::string, std::map<std::string, std::string>> hashes;
  bool operator==(const KeyspaceContents&) const = default;
};

KeyspaceContents ReadKeyspace() {
  PelorinData data;
  CopyKeyspace(data);
  KeyspaceContents contents;
  data.ForEachString([&contents](std::string_view key, std::string_view value) {
    contents.strings.emplace(key, value);
  });
  for (const auto& entry : data.Lists) {
    auto& elements = contents.lists[std::string(entry.key)];
    for (std::size_t i = 0; i < entry.count; ++i) {
      elements.emplace_back(data.ListElements[entry.first + i]);
    }
  }
  for (const auto& entry : data.Hashes) {
    auto& fields = contents.hashes[std::string(entry.key)];
    for (std::size_t i = 0; i < entry.count; ++i) {
      fields.emplace(data.HashFields[entry.first + i]);
    }
  }
  return contents;
}

void PutList(const std::string& key, const std::vector<std::string>& elements) {
  auto list = std::make_shared<List>();
  for (const auto& element : elements) list->push_back(element);
  ListStoreRestore(key, std::move(list));
}

void PutHash(const std::string& key, const std::map<std::string, std::string>& fields) {
  std::shared_ptr<Hash> hash = CreateHash();
  for (const auto& [field, value] : fields) hash->Set(field, value);
  HashStoreRestore(key, std::move(hash));
}

std::vector<std::string> SnapshotFiles() {
  std::vector<std::string> names;
  if (!std::filesystem::exists("backups")) return names;
  for (const auto& entry : std::filesystem::directory_iterator("backups")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SnapshotRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsForTests();
    ResetKeyspaceForTests();
    ResetBackupSystemForTests();
    std::filesystem::create_directory("backups");
  }
  void TearDown() override {
    ResetBackupSystemForTests();
    ResetKeyspaceForTests();
    ResetSettingsForTests();
  }

  void Snapshot() { BackupLock().Enter(RunSnapshotProcedure); }

  testing_support::ScopedWorkingDirectory directory_;
};

TEST_F(SnapshotRoundTripTest, EmptyKeyspaceWritesNothing) {
  ConsoleCapture console;
  Snapshot();
  EXPECT_THAT(console.Lines(), ElementsAre("No data to back up"));
  EXPECT_THAT(SnapshotFiles(), IsEmpty());
}

TEST_F(SnapshotRoundTripTest, OneStringKeyGivesTheTwentyFourByteFileAndItsReport) {
  StringStoreRestore("k", "v");
  ConsoleCapture console;
  const std::int64_t before = platform::UtcNowTicks();
  Snapshot();
  const std::int64_t after = platform::UtcNowTicks();

  const std::vector<std::string> files = SnapshotFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], MatchesRegex("pelorin_data_[0-9]{8}_[0-9]{6}\\.pld"));
  EXPECT_THAT(console.Lines(),
              ElementsAre(MatchesRegex("Backup completed at [0-9]{2}/[0-9]{2}/[0-9]{4} "
                                       "[0-9]{2}:[0-9]{2}:[0-9]{2}: 1 string keys, 0 list keys, "
                                       "0 hash keys"),
                          "Saved to: " + files[0]));

  const std::string bytes = testing_support::ReadFileBytes("backups/" + files[0]);
  ASSERT_EQ(bytes.size(), 24u);
  std::uint64_t date = 0;
  for (int i = 7; i >= 0; --i) date = (date << 8) | static_cast<unsigned char>(bytes[i]);
  EXPECT_EQ(date >> 62, 2u);
  const auto ticks = static_cast<std::int64_t>(date & ((std::uint64_t{1} << 62) - 1));
  EXPECT_GE(ticks, before);
  EXPECT_LE(ticks, after);
  EXPECT_EQ(bytes.substr(8), std::string("\x01\0\0\0\x01k\x01v\0\0\0\0\0\0\0\0", 16));
}

TEST_F(SnapshotRoundTripTest, LoadRestoresWhatWasSaved) {
  const KeyspaceContents saved = [] {
    KeyspaceContents c;
    c.strings = {{"k", "v"},
                 {"empty", ""},
                 {"", "empty key"},
                 {"ключ", "значение ✓"},
                 {"long", std::string(300, 'x')}};
    c.lists = {{"l", {"a", "b"}}, {"bare", {}}, {"mixed", {"", "日本", std::string(5000, 'y')}}};
    c.hashes = {{"h", {{"f", "x"}, {"", ""}}}, {"no fields", {}}, {"Ü", {{"ä", "ö"}}}};
    return c;
  }();
  for (const auto& [key, value] : saved.strings) StringStoreRestore(key, value);
  for (const auto& [key, elements] : saved.lists) PutList(key, elements);
  for (const auto& [key, fields] : saved.hashes) PutHash(key, fields);
  ASSERT_EQ(ReadKeyspace(), saved);

  {
    ConsoleCapture console;
    Snapshot();
    EXPECT_THAT(console.Lines(),
                ElementsAre(MatchesRegex(".*: 5 string keys, 3 list keys, 3 hash keys"), _));
  }
  const std::string file_name = SnapshotFiles().at(0);
  ResetKeyspaceForTests();
  DataModified().store(false);

  ConsoleCapture console;
  LoadDataFromBackup();
  EXPECT_EQ(ReadKeyspace(), saved);
  EXPECT_FALSE(DataModified().load()) << "a loaded keyspace is not dirty";
  EXPECT_THAT(
      console.Lines(),
      ElementsAre("Loading data from backup: " + file_name,
                  MatchesRegex("Backup was created on: [A-Z][a-z]+day, [0-9]{2} [A-Z][a-z]+ "
                               "[0-9]{4} [0-9]{2}:[0-9]{2}"),
                  "Loading 5 string keys from backup", "Loaded 5 string keys from backup",
                  "Loading 3 list keys from backup", "Loaded 3 list keys from backup",
                  "Loading 3 hash keys from backup", "Loaded 3 hash keys from backup",
                  "Data successfully loaded from backup: " + file_name, "Total keys loaded: 11"));
}

TEST_F(SnapshotRoundTripTest, RotatesAfterASnapshot) {
  MaxBackupFiles = 1;
  testing_support::WriteFileBytes("backups/pelorin_data_old.pld", "old");
  // File times are coarser than the time between two writes: date the old file back.
  const timespec old_time[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "backups/pelorin_data_old.pld", old_time, 0), 0);
  StringStoreRestore("k", "v");
  ConsoleCapture console;
  Snapshot();
  const auto lines = console.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "Deleted old backup file: pelorin_data_old.pld");
  ASSERT_EQ(SnapshotFiles().size(), 1u);
  EXPECT_NE(SnapshotFiles()[0], "pelorin_data_old.pld");
}

TEST_F(SnapshotRoundTripTest, AnEmptyKeyspaceIsWrittenOnceASnapshotFileExists) {
  StringStoreRestore("k", "v");
  Snapshot();
  StringStoreRemove("k");
  {
    ConsoleCapture console;
    Snapshot();
    const auto lines = console.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], MatchesRegex("Backup completed at .*: 0 string keys, 0 list keys, "
                                       "0 hash keys"));
    const std::optional<std::string> newest = GetMostRecentBackupFile();
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(lines[1], "Saved to: " + std::filesystem::path(*newest).filename().string());
    // The creation time, then three counts of 0.
    EXPECT_EQ(testing_support::ReadFileBytes(*newest).substr(8), std::string(12, '\0'));
  }

  // The deleted key does not come back at the next start.
  ResetKeyspaceForTests();
  ConsoleCapture console;
  LoadDataFromBackup();
  EXPECT_EQ(ReadKeyspace(), KeyspaceContents{});
  EXPECT_THAT(console.Lines(), ::testing::Contains("Total keys loaded: 0"));
}

TEST_F(SnapshotRoundTripTest, RotationKeepsTheFileJustWrittenWhateverTheClockSays) {
  // An older snapshot dated a day ahead, as a clock stepped back leaves it.
  const char* const kFutureFile = "pelorin_data_20000101_000000.pld";
  struct Case {
    std::int32_t max_backup_files;
    bool future_file_kept;
  };
  for (const Case& c : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.max_backup_files);
    for (const auto& name : SnapshotFiles()) std::filesystem::remove("backups/" + name);
    MaxBackupFiles = c.max_backup_files;
    testing_support::WriteFileBytes(std::string("backups/") + kFutureFile, "stale");
    const timespec ahead{::time(nullptr) + 86400, 0};
    const timespec times[2] = {ahead, ahead};
    ASSERT_EQ(::utimensat(AT_FDCWD, (std::string("backups/") + kFutureFile).c_str(), times, 0), 0);
    StringStoreRestore("who", "fresh");

    ConsoleCapture console;
    Snapshot();
    const auto lines = console.Lines();
    ASSERT_GE(lines.size(), 2u);
    const std::string written = lines[1].substr(std::string("Saved to: ").size());
    std::vector<std::string> expected = {written};
    if (c.future_file_kept) {
      expected.push_back(kFutureFile);
      EXPECT_EQ(lines.size(), 2u);
    } else {
      EXPECT_THAT(lines, ElementsAre(_, _, std::string("Deleted old backup file: ") + kFutureFile));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SnapshotFiles(), expected);
  }
}

TEST_F(SnapshotRoundTripTest, TheTemporaryFileIsNeverOpenedThroughALink) {
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case& c : {Case{"a link to a file", true}, Case{"a dangling link", false}}) {
    SCOPED_TRACE(c.name);
    for (const auto& name : SnapshotFiles()) std::filesystem::remove("backups/" + name);
    std::filesystem::remove("target");
    if (c.target_exists) testing_support::WriteFileBytes("target", "precious");
    const std::string target = (directory_.path() / "target").string();
    // Links under every temporary name the snapshot below may take.
    const std::int64_t now = platform::UtcNowTicks();
    for (int second = -1; second <= 5; ++second) {
      const std::string name =
          BackupFileName(platform::ToLocalTicks(now + second * platform::kTicksPerSecond));
      std::filesystem::create_symlink(target, "backups/" + name + ".tmp");
    }
    StringStoreRestore("k", "v");

    ConsoleCapture console;
    Snapshot();
    const auto lines = console.Lines();
    ASSERT_EQ(lines.size(), 2u) << lines[0];
    const std::string written = "backups/" + lines[1].substr(std::string("Saved to: ").size());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(written)));
    EXPECT_EQ(testing_support::ReadFileBytes(written).size(), 24u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(written + ".tmp")));
    if (c.target_exists) {
      EXPECT_EQ(testing_support::ReadFileBytes("target"), "precious");
    } else {
      EXPECT_FALSE(std::filesystem::exists("target"));
    }
  }
}

TEST_F(SnapshotRoundTripTest, ASnapshotNamedInTheSameSecondReplacesTheFile) {
  StringStoreRestore("k", "v");
  // Retry until both snapshots fall within one second (almost always the first time).
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (const auto& name : SnapshotFiles()) std::filesystem::remove("backups/" + name);
    const std::int64_t second = platform::UtcNowTicks() / platform::kTicksPerSecond;
    ConsoleCapture console;
    Snapshot();
    StringStoreRestore("k2", "v2");
    Snapshot();
    if (platform::UtcNowTicks() / platform::kTicksPerSecond != second) continue;
    ASSERT_EQ(SnapshotFiles().size(), 1u);
    EXPECT_EQ(testing_support::ReadFileBytes("backups/" + SnapshotFiles()[0]).size(), 24u + 6u);
    EXPECT_THAT(console.Lines(), ElementsAre(_, _, MatchesRegex(".*: 2 string keys.*"), _));
    return;
  }
  GTEST_SKIP() << "could not fit two snapshots into one second";
}

TEST_F(SnapshotRoundTripTest, CopiesWhileCommandsChangeTheKeyspace) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i % 50);
        // Lists only ever grow or shrink by two elements at once.
        ListStoreWithWriteLock("l" + key, [](List& list) {
          list.push_back("a");
          list.push_back("b");
        });
        if (i % 7 == 0) ListStoreRemove("l" + key);
        StringStoreSet("s" + key, std::to_string(i));
        if (i % 5 == 0) StringStoreRemove("s" + key);
        GetOrCreateHash("h" + key)->Set(std::to_string(i % 3), "v");
        if (i % 11 == 0) HashStoreRemove("h" + key);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    PelorinData data;
    CopyKeyspace(data);
    for (const auto& entry : data.Lists) EXPECT_EQ(entry.count % 2, 0u) << entry.key;
  }
  stop = true;
  for (auto& writer : writers) writer.join();
}

TEST_F(SnapshotRoundTripTest, ALargeStringStoreIsCopiedWholeWhileItChangesAndLoadsBack) {
  // Large enough for the copy to spread over several threads.
  constexpr int kFixed = 40'000;
  for (int i = 0; i < kFixed; ++i) StringStoreSet("fixed:" + std::to_string(i), std::to_string(i));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string key = "moving:" + std::to_string(t) + ":" + std::to_string(i % 500);
        StringStoreSet(key, std::to_string(i));
        if (i % 3 == 0) StringStoreRemove(key);
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    const KeyspaceContents copy = ReadKeyspace();
    for (int i = 0; i < kFixed; ++i) {
      const auto found = copy.strings.find("fixed:" + std::to_string(i));
      ASSERT_NE(found, copy.strings.end()) << i;
      ASSERT_EQ(found->second, std::to_string(i));
    }
  }
  stop = true;
  for (auto& writer : writers) writer.join();

  const KeyspaceContents saved = ReadKeyspace();
  {
    ConsoleCapture console;
    Snapshot();
  }
  ResetKeyspaceForTests();
  ConsoleCapture console;
  LoadDataFromBackup();
  EXPECT_TRUE(ReadKeyspace() == saved);
}

TEST_F(SnapshotRoundTripTest, AMissingDirectoryIsReportedAndNothingIsThrown) {
  std::filesystem::remove("backups");
  StringStoreRestore("k", "v");
  ConsoleCapture console;
  Snapshot();
  const auto lines = console.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("Error during backup file creation: .+"));
}

}  // namespace
}  // namespace Pelorin
