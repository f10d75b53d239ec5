#include "backup/snapshot_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "console_capture.h"
#include "platform/date_time.h"
#include "server/settings.h"
#include "test_files.h"

namespace Pelorin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::ConsoleCapture;

class SnapshotFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettingsForTests(); }
  void TearDown() override { ResetSettingsForTests(); }

  // Creates backups/`name` with the given last-write time (seconds and nanoseconds).
  void MakeFile(const std::string& name, time_t seconds, long nanoseconds = 0) {
    std::filesystem::create_directories("backups");
    testing_support::WriteFileBytes("backups/" + name, "x");
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ("backups/" + name).c_str(), times, 0), 0);
  }

  std::vector<std::string> Remaining() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("backups")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing_support::ScopedWorkingDirectory directory_;
};

TEST_F(SnapshotFilesTest, NamesCarryTheLocalStamp) {
  const std::int64_t ticks =
      platform::kUnixEpochTicks + 1'706'745'599LL * platform::kTicksPerSecond;
  EXPECT_EQ(BackupFileName(ticks), "pelorin_data_20240131_235959.pld");
  EXPECT_EQ(BackupFilePath("x.pld"), "backups/x.pld");
}

TEST_F(SnapshotFilesTest, WhichNamesAreSnapshotFiles) {
  EXPECT_TRUE(IsBackupFileName("pelorin_data_20240131_235959.pld"));
  EXPECT_TRUE(IsBackupFileName("pelorin_data.pld"));
  EXPECT_TRUE(IsBackupFileName("pelorin_data_old.pld"));
  EXPECT_FALSE(IsBackupFileName("pelorin_data_20240131_235959.pld.tmp"));
  EXPECT_FALSE(IsBackupFileName("PELORIN_DATA_20240131_235959.PLD"));
  EXPECT_FALSE(IsBackupFileName("pelorin_dat.pld"));
  EXPECT_FALSE(IsBackupFileName("pelorin_data"));
  EXPECT_FALSE(IsBackupFileName("xpelorin_data.pld"));
}

TEST_F(SnapshotFilesTest, NoDirectoryMeansNoFileAndNoMessage) {
  ConsoleCapture console;
  EXPECT_EQ(GetMostRecentBackupFile(), std::nullopt);
  RotateBackupFiles();
  EXPECT_THAT(console.Lines(), IsEmpty());
}

TEST_F(SnapshotFilesTest, OnlyMatchingFilesCount) {
  std::filesystem::create_directories("backups/pelorin_data_x.pld");  // a directory
  MakeFile("pelorin_data_20240131_235959.pld.tmp", 3000);
  MakeFile("PELORIN_DATA_20240131_235959.PLD", 3000);
  EXPECT_EQ(GetMostRecentBackupFile(), std::nullopt);
  MakeFile("pelorin_data.pld", 1000);
  EXPECT_EQ(GetMostRecentBackupFile(), "backups/pelorin_data.pld");
}

TEST_F(SnapshotFilesTest, NewestByWriteTimeNotByName) {
  MakeFile("pelorin_data_20240131_235959.pld", 1000);
  MakeFile("pelorin_data_20200101_000000.pld", 1000, 1);  // one nanosecond newer
  MakeFile("pelorin_data_20230101_000000.pld", 999);
  EXPECT_EQ(GetMostRecentBackupFile(), "backups/pelorin_data_20200101_000000.pld");
}

TEST_F(SnapshotFilesTest, EqualWriteTimesFallBackToTheNameStamp) {
  MakeFile("pelorin_data_20240131_235958.pld", 1000, 5);
  MakeFile("pelorin_data_20240131_235959.pld", 1000, 5);
  MakeFile("pelorin_data_20240131_235957.pld", 1000, 5);
  EXPECT_EQ(GetMostRecentBackupFile(), "backups/pelorin_data_20240131_235959.pld");
  MaxBackupFiles = 1;
  ConsoleCapture console;
  RotateBackupFiles();
  EXPECT_THAT(console.Lines(),
              ElementsAre("Deleted old backup file: pelorin_data_20240131_235958.pld",
                          "Deleted old backup file: pelorin_data_20240131_235957.pld"));
}

TEST_F(SnapshotFilesTest, RotationDeletesTheOldestNewerFirst) {
  for (int i = 0; i < 12; ++i)
    MakeFile("pelorin_data_" + std::to_string(10 + i) + ".pld", 1000 + i);
  std::filesystem::create_directories("backups/pelorin_data_x.pld");
  ConsoleCapture console;
  RotateBackupFiles();
  EXPECT_THAT(console.Lines(), ElementsAre("Deleted old backup file: pelorin_data_11.pld",
                                           "Deleted old backup file: pelorin_data_10.pld"));
  EXPECT_EQ(Remaining().size(), 11u);  // ten files and the directory
  EXPECT_TRUE(std::filesystem::is_directory("backups/pelorin_data_x.pld"));
}

TEST_F(SnapshotFilesTest, RotationLeavesTenOrFewerAlone) {
  for (int i = 0; i < 10; ++i) MakeFile("pelorin_data_" + std::to_string(i) + ".pld", 1000 + i);
  ConsoleCapture console;
  RotateBackupFiles();
  EXPECT_THAT(console.Lines(), IsEmpty());
  EXPECT_EQ(Remaining().size(), 10u);
}

TEST_F(SnapshotFilesTest, RotationKeepsOnlyTheNewestWithOneAllowed) {
  MaxBackupFiles = 1;
  MakeFile("pelorin_data_a.pld", 2000);
  MakeFile("pelorin_data_b.pld", 3000);
  MakeFile("pelorin_data_c.pld", 1000);
  MakeFile("other.pld", 1000);
  ConsoleCapture console;
  RotateBackupFiles();
  EXPECT_THAT(console.Lines(), ElementsAre("Deleted old backup file: pelorin_data_a.pld",
                                           "Deleted old backup file: pelorin_data_c.pld"));
  EXPECT_THAT(Remaining(), ElementsAre("other.pld", "pelorin_data_b.pld"));
}

// Keeps the entries of `directory` from being deleted for the object's lifetime, also for
// root: a read-only directory for others, the immutable flag (which root cannot override
// without clearing it first) for root.
class UndeletableEntries {
 public:
  explicit UndeletableEntries(const std::string& directory) : directory_(directory) {
    if (::geteuid() != 0) {
      done_ = ::chmod(directory_.c_str(), 0555) == 0;
      return;
    }
    done_ = SetImmutable(true);
  }
  ~UndeletableEntries() {
    if (!done_) return;
    if (::geteuid() != 0) {
      ::chmod(directory_.c_str(), 0755);
    } else {
      SetImmutable(false);
    }
  }
  UndeletableEntries(const UndeletableEntries&) = delete;
  UndeletableEntries& operator=(const UndeletableEntries&) = delete;

  bool done() const { return done_; }

 private:
  bool SetImmutable(bool on) {
    const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool changed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (changed) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      changed = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return changed;
  }

  std::string directory_;
  bool done_ = false;
};

// An entry whose time cannot be read (a symbolic link to itself: ELOOP, for root as for anyone
// else) fails the listing, which both the newest-file choice and the rotation report.
TEST_F(SnapshotFilesTest, AListingThatFailsIsReported) {
  MakeFile("pelorin_data_a.pld", 1000);
  ASSERT_EQ(::symlink("pelorin_data_loop.pld", "backups/pelorin_data_loop.pld"), 0);
  ConsoleCapture console;
  EXPECT_EQ(GetMostRecentBackupFile(), std::nullopt);
  RotateBackupFiles();
  const auto lines = console.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Error accessing backup files: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Error during backup rotation: ")) << lines[1];
}

TEST_F(SnapshotFilesTest, UndeletableFileIsReportedAndRotationGoesOn) {
  MaxBackupFiles = 1;
  MakeFile("pelorin_data_new.pld", 3000);
  MakeFile("pelorin_data_old.pld", 1000);
  MakeFile("pelorin_data_older.pld", 500);
  std::vector<std::string> lines;
  {
    UndeletableEntries undeletable("backups");
    if (!undeletable.done()) GTEST_SKIP() << "this file system cannot keep entries from deletion";
    ConsoleCapture console;
    RotateBackupFiles();
    lines = console.Lines();
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Error deleting old backup file backups/pelorin_data_old.pld: "))
      << lines[0];
  EXPECT_TRUE(
      lines[1].starts_with("Error deleting old backup file backups/pelorin_data_older.pld: "))
      << lines[1];
}

}  // namespace
}  // namespace Pelorin
