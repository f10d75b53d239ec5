#include "backup/snapshot_loader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/backup_system.h"
#include "backup/snapshot_date.h"
#include "console_capture.h"
#include "platform/date_time.h"
#include "server/keyspace.h"
#include "server/settings.h"
#include "snapshot_test_files.h"
#include "test_files.h"

namespace Pelorin {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ConsoleCapture;
using testing_support::SnapshotBytes;

constexpr std::int64_t kJanuary2024 =
    platform::kUnixEpochTicks + 1'706'745'599LL * platform::kTicksPerSecond;
constexpr const char* kFileName = "pelorin_data_20240131_235959.pld";

std::size_t KeyCount() {
  std::size_t total = 0;
  ForEachKey([&total](std::string&) { ++total; });
  return total;
}

std::optional<std::string> StringValue(const std::string& key) {
  std::optional<std::string> value;
  StringStoreVisit(key, [&value](std::string_view text) { value.emplace(text); });
  return value;
}

// A well-formed file: two strings, one list of two elements, one hash of two fields.
SnapshotBytes GoodFile() {
  SnapshotBytes file;
  file.Date(EncodeSnapshotDate(kJanuary2024))
      .Int32(2)
      .Text("a")
      .Text("1")
      .Text("b")
      .Text("2")
      .Int32(1)
      .Text("l")
      .Int32(2)
      .Text("x")
      .Text("y")
      .Int32(1)
      .Text("h")
      .Int32(2)
      .Text("f")
      .Text("v")
      .Text("g")
      .Text("w");
  return file;
}

class SnapshotLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsForTests();
    ResetKeyspaceForTests();
    ResetBackupSystemForTests();
    std::filesystem::create_directory("backups");
  }
  void TearDown() override {
    ResetKeyspaceForTests();
    ResetSettingsForTests();
  }

  std::vector<std::string> Load(const std::string& bytes) {
    testing_support::WriteFileBytes(std::string("backups/") + kFileName, bytes);
    ConsoleCapture console;
    LoadDataFromBackup();
    return console.Lines();
  }

  testing_support::ScopedTimeZone zone_{"UTC0"};
  testing_support::ScopedWorkingDirectory directory_;
};

TEST_F(SnapshotLoaderTest, LoadsAWellFormedFile) {
  EXPECT_THAT(Load(GoodFile().str()),
              ElementsAre(std::string("Loading data from backup: ") + kFileName,
                          "Backup was created on: Wednesday, 31 January 2024 23:59",
                          "Loading 2 string keys from backup", "Loaded 2 string keys from backup",
                          "Loading 1 list keys from backup", "Loaded 1 list keys from backup",
                          "Loading 1 hash keys from backup", "Loaded 1 hash keys from backup",
                          std::string("Data successfully loaded from backup: ") + kFileName,
                          "Total keys loaded: 4"));
  EXPECT_EQ(StringValue("a"), "1");
  EXPECT_EQ(GetKeyType("l"), "list");
  EXPECT_EQ(GetKeyType("h"), "hash");
}

TEST_F(SnapshotLoaderTest, ShowsTheCreationTimeInTheReadersZone) {
  testing_support::ScopedTimeZone tokyo("JST-9");
  EXPECT_THAT(Load(GoodFile().str())[1], "Backup was created on: Thursday, 01 February 2024 08:59");
}

TEST_F(SnapshotLoaderTest, EveryDamagedFileGivesTheFourLinesAndAnEmptyKeyspace) {
  const std::string good = GoodFile().str();
  ASSERT_EQ(good.size(), 52u);  // the offsets below cut inside its fields
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty file", ""},
      {"cut inside the date", good.substr(0, 5)},
      {"cut inside the string count", good.substr(0, 10)},
      {"cut inside a string key", good.substr(0, 13)},
      {"cut inside a string value", good.substr(0, 15)},
      {"cut inside the list count", good.substr(0, 22)},
      {"cut inside a list's element count", good.substr(0, 28)},
      {"cut inside a list element", good.substr(0, 31)},
      {"cut inside the hash count", good.substr(0, 36)},
      {"cut inside a hash's field count", good.substr(0, 42)},
      {"cut inside a hash field", good.substr(0, 45)},
      {"cut inside a hash value", good.substr(0, 47)},
      {"string count promising more",
       SnapshotBytes().Date(EncodeSnapshotDate(kJanuary2024)).Int32(3).Text("a").Text("1").str()},
      {"element count promising more", SnapshotBytes()
                                           .Date(EncodeSnapshotDate(kJanuary2024))
                                           .Int32(1)
                                           .Text("k")
                                           .Text("v")
                                           .Int32(1)
                                           .Text("l")
                                           .Int32(1000000)
                                           .Text("x")
                                           .str()},
      {"fifth length byte above 15", SnapshotBytes()
                                         .Date(EncodeSnapshotDate(kJanuary2024))
                                         .Int32(1)
                                         .Text("k")
                                         .Raw({0x80, 0x80, 0x80, 0x80, 0x10})
                                         .str()},
      {"negative length", SnapshotBytes()
                              .Date(EncodeSnapshotDate(kJanuary2024))
                              .Int32(1)
                              .Text("k")
                              .Raw({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})
                              .str()},
      {"date past the year 9999", SnapshotBytes()
                                      .Date(std::uint64_t{platform::kMaxTicks} + 1)
                                      .Int32(0)
                                      .Int32(0)
                                      .Int32(0)
                                      .str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetKeyspaceForTests();
    const std::vector<std::string> lines = Load(c.bytes);
    ASSERT_GE(lines.size(), 5u);
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_THAT(tail[0], StartsWith("Error loading data from backup: "));
    EXPECT_THAT(tail[1], StartsWith("Stack trace: "));
    EXPECT_EQ(tail[2], "The backup file may be corrupted or created with an incompatible version");
    EXPECT_EQ(tail[3], "Starting with empty database");
    EXPECT_EQ(KeyCount(), 0u);
  }
}

TEST_F(SnapshotLoaderTest, InvalidUtf8BecomesOneReplacementPerIllFormedSubpartAsOnTheWire) {
  const std::string fffd = "\xEF\xBF\xBD";
  Load(SnapshotBytes()
           .Date(EncodeSnapshotDate(kJanuary2024))
           .Int32(2)
           .Text("cut\xE2\x82")
           .Text("\xE2\x82")
           .Text("overlong")
           .Text("\xC0\xAF\xF0\x9F\x98!")
           .Int32(1)
           .Text("l")
           .Int32(1)
           .Text("\xE2\x82x")
           .Int32(1)
           .Text("h")
           .Int32(1)
           .Text("f\xE2\x82")
           .Text("\xE2\x82")
           .str());
  EXPECT_EQ(StringValue("cut" + fffd), fffd);
  EXPECT_EQ(StringValue("overlong"), fffd + fffd + fffd + "!");
  EXPECT_EQ(ListStoreWithReadLock("l", [](const List& list) { return std::string(list.front()); }),
            fffd + "x");
  const std::shared_ptr<Hash> hash = FindHash("h");
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash->Find("f" + fffd), fffd);
}

TEST_F(SnapshotLoaderTest, NegativeCountsReadNoEntries) {
  const auto lines = Load(
      SnapshotBytes().Date(EncodeSnapshotDate(kJanuary2024)).Int32(-2).Int32(-1).Int32(0).str());
  EXPECT_THAT(lines,
              ElementsAre(_, _, "Loading -2 string keys from backup",
                          "Loaded -2 string keys from backup", "Loading -1 list keys from backup",
                          "Loaded -1 list keys from backup", "Loading 0 hash keys from backup",
                          "Loaded 0 hash keys from backup", _, "Total keys loaded: -3"));
  EXPECT_EQ(KeyCount(), 0u);
}

TEST_F(SnapshotLoaderTest, ExtraBytesAfterTheHashesAreIgnored) {
  const auto lines = Load(GoodFile().Raw({0xDE, 0xAD, 0xBE, 0xEF}).str());
  EXPECT_EQ(lines.back(), "Total keys loaded: 4");
  EXPECT_EQ(KeyCount(), 4u);
}

TEST_F(SnapshotLoaderTest, ManyStringsLoadWholeAndARepeatedKeyKeepsItsLastValue) {
  // Enough entries for the section to be parsed and stored in several parts; the repeated key
  // comes first and last, so its parts land in different rounds of the same shard.
  constexpr int kStrings = 300'000;
  SnapshotBytes file;
  file.Date(EncodeSnapshotDate(kJanuary2024)).Int32(kStrings + 1).Text("again").Text("first");
  for (int i = 0; i < kStrings - 1; ++i)
    file.Text("key:" + std::to_string(i)).Text(std::to_string(i));
  file.Text("again").Text("last").Int32(0).Int32(0);
  const std::vector<std::string> lines = Load(file.str());
  EXPECT_EQ(lines.back(), "Total keys loaded: " + std::to_string(kStrings + 1));
  EXPECT_EQ(KeyCount(), static_cast<std::size_t>(kStrings));
  EXPECT_EQ(StringValue("again"), "last");
  for (int i = 0; i < kStrings - 1; ++i) {
    ASSERT_EQ(StringValue("key:" + std::to_string(i)), std::to_string(i)) << i;
  }
}

TEST_F(SnapshotLoaderTest, DuplicatesAreKeptLastAndSectionsAreNotChecked) {
  const auto lines = Load(SnapshotBytes()
                              .Date(EncodeSnapshotDate(kJanuary2024))
                              .Int32(3)
                              .Text("k")
                              .Text("first")
                              .Text("k")
                              .Text("second")
                              .Text("both")
                              .Text("s")
                              .Int32(1)
                              .Text("both")
                              .Int32(1)
                              .Text("e")
                              .Int32(1)
                              .Text("h")
                              .Int32(2)
                              .Text("f")
                              .Text("1")
                              .Text("f")
                              .Text("2")
                              .str());
  EXPECT_EQ(lines.back(), "Total keys loaded: 5");
  EXPECT_EQ(StringValue("k"), "second");
  EXPECT_EQ(StringValue("both"), "s");
  EXPECT_TRUE(ListStoreExists("both"));
  auto hash = FindHash("h");
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash->Find("f"), "2");
}

TEST_F(SnapshotLoaderTest, NoFilesOrBackupsOff) {
  {
    ConsoleCapture console;
    LoadDataFromBackup();
    EXPECT_THAT(console.Lines(),
                ElementsAre("No backup files found, starting with empty database"));
  }
  testing_support::WriteFileBytes("backups/pelorin_data_20240131_235959.pld.tmp", GoodFile().str());
  {
    ConsoleCapture console;
    LoadDataFromBackup();
    EXPECT_THAT(console.Lines(),
                ElementsAre("No backup files found, starting with empty database"));
  }
  BackupEnabled = false;
  testing_support::WriteFileBytes(std::string("backups/") + kFileName, GoodFile().str());
  ConsoleCapture console;
  LoadDataFromBackup();
  EXPECT_THAT(console.Lines(), ElementsAre("Backups are disabled, starting with empty database"));
  EXPECT_EQ(KeyCount(), 0u);
}

TEST_F(SnapshotLoaderTest, OnlyTheNewestFileIsTried) {
  testing_support::WriteFileBytes("backups/pelorin_data_good.pld", GoodFile().str());
  const timespec old_time[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "backups/pelorin_data_good.pld", old_time, 0), 0);
  const auto lines = Load("broken");
  EXPECT_EQ(lines.front(), std::string("Loading data from backup: ") + kFileName);
  EXPECT_EQ(lines.back(), "Starting with empty database");
  EXPECT_EQ(KeyCount(), 0u);
}

}  // namespace
}  // namespace Pelorin
