/*
 * Drives start-up, SAVE, BGSAVE, both backup timers and the exit hook, and judges them by the
 * printed lines, the replies and the entries in `backups`. The fixture resets settings, keyspace
 * and backup system around each test, because all three are process-wide. Background work has to
 * be drained with WaitForBackgroundBackupsForTests before a test asserts that something did not
 * happen. Timer tests move a manual clock and wait for its sleepers instead of sleeping
 * themselves. Cases that end the process or limit its file size run in a child process, which
 * reports through standard error.
 */
#include "backup/backup_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backup/lock.h"
#include "backup/save_commands.h"
#include "backup/snapshot_files.h"
#include "console_capture.h"
#include "held_backup_lock.h"
#include "manual_timer_clock.h"
#include "platform/date_time.h"
#include "platform/process_exit.h"
#include "server/change_notification.h"
#include "server/dispatcher.h"
#include "server/keyspace.h"
#include "server/settings.h"
#include "test_files.h"

namespace Pelorin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing_support::ConsoleCapture;
using testing_support::HeldBackupLock;
using Clock = std::chrono::steady_clock;

// Lists every entry of `backups`, temporary files and directories included, so callers can also
// detect leftovers. Sorted because directory order is unspecified.
std::vector<std::string> SnapshotFiles() {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overload a missing directory gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("backups", error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Waits until `count` lines starting with `prefix` have been printed, up to a generous bound.
bool WaitForLines(const ConsoleCapture& console, const std::string& prefix, std::size_t count) {
  // Measured on the real steady clock, also in tests whose timers run on the manual one.
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < give_up) {
    std::size_t seen = 0;
    for (const auto& line : console.Lines()) seen += line.starts_with(prefix) ? 1 : 0;
    // The count covers everything captured so far, so a caller waiting for a second snapshot
    // passes 2, not 1.
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Counts what is printed at this moment, without waiting; an exact count is only meaningful once
// background backups have been drained.
std::size_t CountLines(const ConsoleCapture& console, const std::string& prefix) {
  std::size_t seen = 0;
  for (const auto& line : console.Lines()) seen += line.starts_with(prefix) ? 1 : 0;
  return seen;
}

class BackupSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsForTests();
    ResetKeyspaceForTests();
    ResetBackupSystemForTests();
  }
  void TearDown() override {
    // Reverse order of SetUp: the backup system is reset first, while the settings and data it
    // worked with are still in place.
    ResetBackupSystemForTests();
    ResetKeyspaceForTests();
    ResetSettingsForTests();
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the relative path
  // `backups` resolves the same way throughout both resets.
  testing_support::ScopedWorkingDirectory directory_;
};

TEST_F(BackupSystemTest, StartUpCreatesTheDirectoryAndReportsItsSettings) {
  ConsoleCapture console;
  InitializeBackupSystem();
  // ElementsAre fixes the number and order of the lines too. The default delay of 5000 ms is
  // printed as 5 seconds.
  EXPECT_THAT(console.Lines(),
              ElementsAre("Created backup directory: backups",
                          "Automatic backup system initialized (every 5 minutes)",
                          "Data modification backup system initialized (after 5 seconds of "
                          "inactivity)",
                          "Keeping up to 10 backup files"));
  EXPECT_TRUE(std::filesystem::is_directory("backups"));
  EXPECT_TRUE(BackupEnabled);
}

TEST_F(BackupSystemTest, StartUpWithTheDirectoryPresentSaysNothingAboutIt) {
  std::filesystem::create_directory("backups");
  // 40000 minutes are 2,400,000,000 ms, above the 32-bit signed maximum of 2,147,483,647.
  BackupIntervalMinutes = 40000;  // beyond a 32-bit millisecond period
  MaxBackupFiles = 3;
  // The message shows whole seconds, rounded down: 1500 ms appears as 1.
  DataModificationBackupDelay = 1500;
  ConsoleCapture console;
  InitializeBackupSystem();
  EXPECT_THAT(console.Lines(),
              ElementsAre("Automatic backup system initialized (every 40000 minutes)",
                          "Data modification backup system initialized (after 1 seconds of "
                          "inactivity)",
                          "Keeping up to 3 backup files"));
}

TEST_F(BackupSystemTest, ADirectoryThatIsAPlainFileSwitchesBackupsOff) {
  // A plain file under the directory's name makes creating the directory fail.
  testing_support::WriteFileBytes("backups", "not a directory");
  ConsoleCapture console;
  InitializeBackupSystem();
  const auto lines = console.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("Warning: Failed to create backup directory: "));
  EXPECT_EQ(lines[1], "Backups will be disabled");
  EXPECT_FALSE(BackupEnabled);
  // No timer and no flag: a change is not even recorded.
  MarkDataAsModified();
  EXPECT_FALSE(DataModified().load());
  // SAVE still answers OK while backups are off; the unchanged count of two lines below shows that
  // it printed nothing.
  EXPECT_EQ(HandleSaveCommand(), "+OK\r\n");
  EXPECT_THAT(console.Lines().size(), 2u);
}

TEST_F(BackupSystemTest, SaveAndBgSaveReplies) {
  std::filesystem::create_directory("backups");
  {
    SCOPED_TRACE("backups off");
    BackupEnabled = false;
    // A key is present, so the missing snapshot is due to the switch and not to an empty keyspace.
    StringStoreSet("k", "v");
    ConsoleCapture console;
    EXPECT_EQ(HandleSaveCommand(), "+OK\r\n");
    EXPECT_EQ(HandleBgSaveCommand(), "+Background saving started\r\n");
    WaitForBackgroundBackupsForTests();
    EXPECT_THAT(console.Lines(), IsEmpty());
    EXPECT_THAT(SnapshotFiles(), IsEmpty());
    BackupEnabled = true;
    // Removes the key again, since the next block needs an empty keyspace.
    ResetKeyspaceForTests();
  }
  {
    SCOPED_TRACE("empty keyspace");
    ConsoleCapture console;
    EXPECT_EQ(HandleSaveCommand(), "+OK\r\n");
    EXPECT_EQ(HandleBgSaveCommand(), "+Background saving started\r\n");
    WaitForBackgroundBackupsForTests();
    // One line from SAVE and one from BGSAVE.
    EXPECT_THAT(console.Lines(), ElementsAre("No data to back up", "No data to back up"));
    EXPECT_THAT(SnapshotFiles(), IsEmpty());
  }
  {
    SCOPED_TRACE("with data");
    StringStoreSet("k", "v");
    ConsoleCapture console;
    EXPECT_EQ(HandleSaveCommand(), "+OK\r\n");
    EXPECT_EQ(SnapshotFiles().size(), 1u);
    // Snapshot names change by the second, so the two saves might or might not share one. Deleting
    // the first file makes the next count 1 in both cases.
    for (const auto& name : SnapshotFiles()) std::filesystem::remove("backups/" + name);
    EXPECT_EQ(HandleBgSaveCommand(), "+Background saving started\r\n");
    WaitForBackgroundBackupsForTests();
    EXPECT_EQ(SnapshotFiles().size(), 1u);
    EXPECT_EQ(CountLines(console, "Backup completed at "), 2u);
  }
}

TEST_F(BackupSystemTest, DispatcherIgnoresTheWordsAfterSaveAndBgSave) {
  std::filesystem::create_directory("backups");
  StringStoreSet("k", "v");
  InstallSaveCommands();  // as start-up wires them
  ConsoleCapture console;
  EXPECT_EQ(ProcessCommand("save NOW", "client"), "+OK\r\n");
  EXPECT_EQ(ProcessCommand("BgSave in the background", "client"), "+Background saving started\r\n");
  WaitForBackgroundBackupsForTests();
  // Counts printed lines rather than files, because two snapshots within one second can get the
  // same name.
  EXPECT_EQ(CountLines(console, "Backup completed at "), 2u);
}

// Makes a directory, with a file in it, under every snapshot file name the next few seconds
// may give, so that no snapshot can be moved into place.
void BlockTheNextSnapshotNames() {
  const std::int64_t now = platform::UtcNowTicks();
  // Covers seven names, from one second before now to five seconds after it; the save has to fall
  // within that window to be blocked.
  for (int second = -1; second <= 5; ++second) {
    const std::string name =
        BackupFileName(platform::ToLocalTicks(now + second * platform::kTicksPerSecond));
    std::filesystem::create_directories("backups/" + name);
    testing_support::WriteFileBytes("backups/" + name + "/inside", "x");
  }
}

TEST_F(BackupSystemTest, SaveAnswersAnErrorWhenNoSnapshotFileWasWritten) {
  struct Case {
    const char* name;
    void (*prepare)();
    const char* reply;
  };
  const Case cases[] = {
      {"no backup directory", [] {}, "-ERR snapshot failed: No such file or directory\r\n"},
      {"the final name taken by a directory", BlockTheNextSnapshotNames,
       "-ERR snapshot failed: Is a directory\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the directory; otherwise an earlier run's entries would decide the
    // outcome.
    std::filesystem::remove_all("backups");
    c.prepare();
    StringStoreSet("k", "v");
    ConsoleCapture console;
    EXPECT_EQ(HandleSaveCommand(), c.reply);
    EXPECT_THAT(console.Lines(), ElementsAre(StartsWith("Error during backup file creation: ")));
    // The blocking directories are listed here as well, so the check looks for the temporary
    // suffix instead of an empty list.
    for (const std::string& name : SnapshotFiles()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

// Runs SAVE on a large key under a file size limit, which stands in for a full disk: the write
// fails part-way through the file. Reports the reply and what the snapshot left, then exits.
[[noreturn]] void SaveWithTheFileSizeLimited() {
  std::filesystem::create_directory("backups");
  StringStoreSet("k", std::string(256 * 1024, 'x'));
  // The value alone is four times the 64 KiB allowed. The hard limit is lowered along with the
  // soft one, and an unprivileged process cannot raise it again, so this belongs in a child
  // process.
  const rlimit limit{64 * 1024, 64 * 1024};
  std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
  // Exit code 2 fails the parent's expectation of 0, so a limit that could not be set is not
  // mistaken for a pass.
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
  const std::string reply = HandleSaveCommand();
  std::fprintf(stderr, "reply: %s files left: %zu\n", reply.c_str(), SnapshotFiles().size());
  std::_Exit(0);
}

TEST_F(BackupSystemTest, AWriteCutShortAnswersSaveWithTheReasonAndLeavesNoTemporaryFile) {
  // The threadsafe style runs the test binary again for the child, so the child goes through SetUp
  // itself before it reaches the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SaveWithTheFileSizeLimited(), ::testing::ExitedWithCode(0),
              "reply: -ERR snapshot failed: File too large\r\n files left: 0");
}

// Milliseconds to the nanoseconds in which the manual clock gives deadlines: Ms(520) is
// 520,000,000.
constexpr std::int64_t Ms(std::int64_t count) { return count * 1'000'000; }

// Runs the timers on a clock that moves only through Advance, so deadlines are exact. Tests choose
// the interval and delay first and then call Start. WaitForSleepers tells them that the timer
// threads are asleep again before they read a deadline or move on.
class BackupTimersTest : public BackupSystemTest {
 protected:
  void SetUp() override {
    BackupSystemTest::SetUp();
    std::filesystem::create_directory("backups");
  }
  // Started on the hand-moved clock; `console_` sees every line from then on.
  void Start() { InitializeBackupSystem(clock_); }
  std::size_t Snapshots() const { return CountLines(console_, "Backup completed at "); }

  // Outlives TearDown, so the clock still exists while the backup system that uses it is being
  // reset.
  testing_support::ManualTimerClock clock_;
  ConsoleCapture console_;
};

TEST_F(BackupTimersTest, ChangeTickSnapshotsOnceAfterABurstAndAgainAfterALaterChange) {
  BackupIntervalMinutes = 1000;  // the periodic timer stays out of the way
  DataModificationBackupDelay = 400;
  Start();
  for (int i = 0; i < 5; ++i) {
    if (i > 0) clock_.Advance(std::chrono::milliseconds(30));
    StringStoreSet("k" + std::to_string(i), "v");  // the last change at 120 ms
  }
  // Just short of the last change's delay, past every earlier change's: the countdown wakes
  // at those and sleeps on towards the last one.
  clock_.Advance(std::chrono::milliseconds(399));
  // The two sleepers are the periodic timer and the countdown. At 519 ms the nearest deadline is
  // the countdown's, 120 + 400 = 520; the periodic one is 1000 minutes away.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(clock_.NextDeadline(), Ms(520));
  WaitForBackgroundBackupsForTests();
  EXPECT_EQ(Snapshots(), 0u);

  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitForLines(console_, "Backup completed at ", 1));
  // The completion line may be printed before the job has ended, so the job is drained before the
  // flag is read.
  WaitForBackgroundBackupsForTests();
  EXPECT_FALSE(DataModified().load());
  // Quiet now: the countdown is stopped, no further change-triggered snapshot.
  clock_.Advance(std::chrono::seconds(10));
  WaitForBackgroundBackupsForTests();
  EXPECT_EQ(Snapshots(), 1u);

  StringStoreSet("later", "v");
  // The new change has armed the countdown again; once both timers sleep, the 400 ms step brings
  // it to its deadline.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(std::chrono::milliseconds(400));
  ASSERT_TRUE(WaitForLines(console_, "Backup completed at ", 2));
  WaitForBackgroundBackupsForTests();
  EXPECT_FALSE(DataModified().load());
}

// Checks that the tick lowers the flag before it waits for the lock. Lowering it after the
// snapshot would wipe out the mark of a change made in between, and the second snapshot would
// never come.
TEST_F(BackupTimersTest, AChangeMadeWhileTheChangeTickWaitsForTheLockGetsASnapshotOfItsOwn) {
  BackupIntervalMinutes = 1000;
  DataModificationBackupDelay = 100;
  Start();
  StringStoreSet("first", "v");
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  {
    HeldBackupLock snapshot_in_progress;
    clock_.Advance(std::chrono::milliseconds(100));
    // The tick has lowered the flag and waits behind the held lock with its snapshot.
    ASSERT_TRUE(BackupLock().AwaitWaiters(1, std::chrono::seconds(20)));
    StringStoreSet("second", "v");
    EXPECT_TRUE(DataModified().load());
  }
  ASSERT_TRUE(WaitForLines(console_, "Backup completed at ", 1));
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the second change armed the countdown again
  clock_.Advance(std::chrono::milliseconds(100));
  // The total includes the first snapshot, so 2 means exactly one more.
  ASSERT_TRUE(WaitForLines(console_, "Backup completed at ", 2));
  WaitForBackgroundBackupsForTests();
  EXPECT_FALSE(DataModified().load());
}

TEST_F(BackupTimersTest, PeriodicTimerRunsEveryIntervalInMinutesAlsoWhenNothingChanged) {
  BackupIntervalMinutes = 3;
  StringStoreSet("k", "v");
  ResetChangeNotificationForTests();  // nothing changed since: the periodic snapshot runs anyway
  Start();
  // Only the periodic timer sleeps: the flag was reset before Start, so no countdown is armed.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(clock_.NextDeadline(), Ms(3 * 60'000));
  clock_.Advance(std::chrono::minutes(3));
  ASSERT_TRUE(WaitForLines(console_, "Backup completed at ", 1));
  // The following deadline can be read only after the timer has gone back to sleep; it is then 6
  // minutes, one interval after the first.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(clock_.NextDeadline(), Ms(6 * 60'000));
  clock_.Advance(std::chrono::minutes(3));
  ASSERT_TRUE(WaitForLines(console_, "Backup completed at ", 2));
}

TEST_F(BackupSystemTest, BgSaveRepliesWhileASnapshotHoldsTheLock) {
  std::filesystem::create_directory("backups");
  StringStoreSet("k", "v");
  ConsoleCapture console;
  HeldBackupLock snapshot_in_progress;
  // Asked on another thread, so that the wait for the reply can be bounded while this one holds
  // the lock.
  auto reply = std::async(std::launch::async, [] { return HandleBgSaveCommand(); });
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reply.get(), "+Background saving started\r\n");
  EXPECT_TRUE(BackupLock().AwaitWaiters(1, std::chrono::seconds(20)));  // queued behind it
  // Has to come before the drain below, which would otherwise wait for a job that is itself
  // waiting for this lock.
  snapshot_in_progress.Release();
  WaitForBackgroundBackupsForTests();
  EXPECT_EQ(CountLines(console, "Backup completed at "), 1u);
}

// Every write that changes the keyspace raises the flag the change-triggered snapshot reads,
// also a write into a hash or a list that is already there.
TEST_F(BackupSystemTest, WritesToExistingKeysMarkTheDataModified) {
  ASSERT_EQ(ProcessCommand("HSET h f v", "client"), ":1\r\n");
  ASSERT_EQ(ProcessCommand("RPUSH l a", "client"), ":1\r\n");
  ASSERT_EQ(ProcessCommand("SET s v", "client"), "+OK\r\n");
  // The order matters, as each line must really change something: HDEL needs the field `g` set
  // before it, LSET and LPOP need a list that still has elements, and DEL comes last because it
  // removes `s`.
  for (const char* line : {"HSET h f w", "HSET h g w", "HMSET h f x g y", "HMSET h n 1", "HDEL h g",
                           "RPUSH l b", "LSET l 0 c", "LPOP l", "SET s w", "DEL s"}) {
    // The flag stays up once raised, so without this reset the first write would make every later
    // line pass.
    ResetChangeNotificationForTests();
    ProcessCommand(line, "client");
    EXPECT_TRUE(DataModified().load()) << line;
  }
}

// Registered after the backup start-up, so it runs after the final-snapshot hook and tells the
// parent (through standard error) what the hook left on disk.
void ReportSnapshotFilesAtExit() {
  platform::RegisterExitHook(
      [] { std::fprintf(stderr, "snapshot files at exit: %zu\n", SnapshotFiles().size()); });
}

TEST_F(BackupSystemTest, ExitHookWritesTheFinalSnapshot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process exits right after the write, well before the default 5-second delay or 5-minute
  // interval is over, so the one file comes from the exit hook.
  EXPECT_EXIT(
      {
        InitializeBackupSystem();
        ReportSnapshotFilesAtExit();
        StringStoreSet("k", "v");
        platform::ExitProcess(0);
      },
      ::testing::ExitedWithCode(0), "snapshot files at exit: 1");
}

// Backups are still on when the hook is registered and go off only afterwards, so the switch has
// to be read at exit, not at registration.
TEST_F(BackupSystemTest, ExitHookDoesNothingOnceBackupsAreSwitchedOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InitializeBackupSystem();
        ReportSnapshotFilesAtExit();
        StringStoreSet("k", "v");
        BackupEnabled = false;
        platform::ExitProcess(0);
      },
      ::testing::ExitedWithCode(0), "snapshot files at exit: 0");
}

}  // namespace
}  // namespace Pelorin
