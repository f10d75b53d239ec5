/*
 * Feeds argument lists to the command-line parser and checks both the exact console text and the
 * settings left behind. A table supplies the rows; each holds its arguments, the expected output
 * and a full set of expected settings, built from the defaults with only the differing fields
 * changed. The parser writes to process-wide settings, so the fixture resets them around each row
 * and no row depends on another. Since a row compares the settings it does not mention too, an
 * option that disturbs an unrelated setting also fails.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "console_capture.h"
#include "server/settings.h"

namespace {

// The settings the parser writes; defaults unless a case says otherwise.
struct ExpectedSettings {
  // These initial values have to match what ResetSettingsForTests restores, because a row with {}
  // expects exactly them. Some defaults also appear inside the warning texts of the table, such as
  // 300 seconds, so a changed default has to be updated in both places.
  std::int32_t port = 6379;
  std::string bind_address = "127.0.0.1";
  std::string password;
  bool backup_enabled = true;
  std::int32_t backup_interval_minutes = 5;
  std::int32_t max_backup_files = 10;
  std::int32_t connection_timeout_seconds = 300;
};

// One row of the table. The arguments start at the first option, with no program name in front.
struct OptionCase {
  std::string name;
  std::vector<std::string> args;
  std::string output;  // Every line printed, in order.
  ExpectedSettings settings;
};

// The port is a full 32-bit value here, so the rows for 70000 and -1 can expect the number
// unchanged instead of one cut to 16 bits.
ExpectedSettings WithPort(std::int32_t port) {
  ExpectedSettings settings;
  settings.port = port;
  return settings;
}

ExpectedSettings WithBindAddress(std::string address) {
  ExpectedSettings settings;
  settings.bind_address = std::move(address);
  return settings;
}

ExpectedSettings WithTimeout(std::int32_t seconds) {
  ExpectedSettings settings;
  settings.connection_timeout_seconds = seconds;
  return settings;
}

ExpectedSettings WithPassword(std::string password) {
  ExpectedSettings settings;
  settings.password = std::move(password);
  return settings;
}

// Keeps test listings readable: a case shows as its name, not as raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// The number in this text is fixed: after "-p 7000 -p x" the warning still says 6379 while the
// port stays 7000. The timeout warning differs, as "-t 10 -t 0" reports 10. Being a char array, it
// can only be joined to a literal with + once one side is a std::string.
const char kPortWarning[] = "Warning: Invalid port specified, using default port 6379\n";

// GoogleTest calls this while it registers the tests, before any SetUp, so the rows are built from
// constants and do not read the live settings.
std::vector<OptionCase> Cases() {
  ExpectedSettings no_backup;
  no_backup.backup_enabled = false;
  ExpectedSettings long_interval;
  // 40000 minutes is 2,400,000,000 milliseconds, more than a signed 32-bit integer holds; the row
  // expects the minutes to be stored and printed unchanged.
  long_interval.backup_interval_minutes = 40000;
  ExpectedSettings five_files;
  five_files.max_backup_files = 5;
  // Each value differs from its default, so an option that was silently ignored would show up in
  // the comparison.
  ExpectedSettings everything;
  everything.port = 6390;
  everything.bind_address = "::1";
  everything.password = "pw";
  everything.backup_enabled = false;
  everything.backup_interval_minutes = 2;
  everything.max_backup_files = 3;
  everything.connection_timeout_seconds = 60;

  // Expected lines follow the order of the arguments. An option takes the next argument whatever
  // it looks like: in "-b -p 7000" the address becomes "-p", and 7000 is left as a stray word that
  // prints nothing and leaves the port at 6379.
  return {
      {"NoArguments", {}, "", {}},
      {"ShortPort", {"-p", "7000"}, "Server port set to: 7000\n", WithPort(7000)},
      {"UpperCaseShortPort", {"-P", "7000"}, "Server port set to: 7000\n", WithPort(7000)},
      {"UpperCaseLongPort", {"--PORT", "7000"}, "Server port set to: 7000\n", WithPort(7000)},
      {"MixedCaseLongPort", {"--Port", "7000"}, "Server port set to: 7000\n", WithPort(7000)},
      {"EqualsFormIsNoOption", {"--port=7000"}, "", {}},
      {"StrayWordsAreIgnored", {"serve", "7000", "-x"}, "", {}},
      {"PortNotANumber", {"-p", "abc"}, kPortWarning, {}},
      {"PortLastArgument", {"-p"}, kPortWarning, {}},
      {"PortOutOfTcpRangeIsStored",
       {"-p", "70000"},
       "Server port set to: 70000\n",
       WithPort(70000)},
      {"NegativePortIsStored", {"-p", "-1"}, "Server port set to: -1\n", WithPort(-1)},
      {"RefusedPortKeepsEarlierValue",
       {"-p", "7000", "-p", "x"},
       std::string("Server port set to: 7000\n") + kPortWarning,
       WithPort(7000)},
      {"LaterOptionWins",
       {"-p", "7000", "--port", "8000"},
       "Server port set to: 7000\nServer port set to: 8000\n",
       WithPort(8000)},
      {"TimeoutWarningNamesCurrentValue",
       {"-t", "10", "-t", "0"},
       "Connection timeout set to: 10 seconds\n"
       "Warning: Invalid timeout specified, using default (10 seconds)\n",
       WithTimeout(10)},
      {"TimeoutWithPlusSign",
       {"-t", "+30"},
       "Connection timeout set to: 30 seconds\n",
       WithTimeout(30)},
      {"TimeoutWithSpacesAround",
       {"--timeout", " 30 "},
       "Connection timeout set to: 30 seconds\n",
       WithTimeout(30)},
      {"TimeoutLargest",
       {"-t", "2147483647"},
       "Connection timeout set to: 2147483647 seconds\n",
       WithTimeout(2147483647)},
      {"TimeoutOutOfRange",
       {"-t", "2147483648"},
       "Warning: Invalid timeout specified, using default (300 seconds)\n",
       {}},
      {"TimeoutFraction",
       {"-t", "1.5"},
       "Warning: Invalid timeout specified, using default (300 seconds)\n",
       {}},
      {"TimeoutMissing",
       {"-t"},
       "Warning: Invalid timeout specified, using default (300 seconds)\n",
       {}},
      {"BackupIntervalZero",
       {"-bi", "0"},
       "Warning: Invalid backup interval specified, using default (5 "
       "minutes)\n",
       {}},
      {"BackupIntervalLongerThanAMonth",
       {"--backup-interval", "40000"},
       "Backup interval set to: 40000 minutes\n",
       long_interval},
      {"MaxBackupsNegative",
       {"-mb", "-3"},
       "Warning: Invalid maximum backup files specified, using default (10)\n",
       {}},
      {"MaxBackups", {"--max-backups", "5"}, "Maximum backup files set to: 5\n", five_files},
      {"BindTakesAnOptionLookingValue",
       {"-b", "-p", "7000"},
       "Server bind address set to: -p\n",
       WithBindAddress("-p")},
      {"BindAllInterfaces",
       {"-b", "0.0.0.0"},
       "Server will listen on all network interfaces\n",
       WithBindAddress("0.0.0.0")},
      {"BindAlmostAllInterfaces",
       {"-b", "0.0.0.00"},
       "Server bind address set to: 0.0.0.00\n",
       WithBindAddress("0.0.0.00")},
      {"BindValueKeepsItsCase",
       {"--BIND", "Example.Host"},
       "Server bind address set to: Example.Host\n",
       WithBindAddress("Example.Host")},
      {"BindMissing",
       {"-b"},
       "Warning: Bind address argument specified but no address provided\n",
       {}},
      {"PasswordIsNeverPrinted",
       {"-pass", "Tulip-Secret"},
       "Password authentication enabled\n",
       WithPassword("Tulip-Secret")},
      {"EmptyPassword", {"--password", ""}, "Password authentication enabled\n", {}},
      {"PasswordMissing",
       {"--password"},
       "Warning: Password argument specified but no password provided\n",
       {}},
      {"NoBackup", {"-nb"}, "Backups disabled\n", no_backup},
      {"NoBackupLongForm", {"--No-Backup"}, "Backups disabled\n", no_backup},
      {"EveryOption",
       {"-p", "6390", "-b", "::1", "-pass", "pw", "-nb", "-bi", "2", "-mb", "3", "-t", "60"},
       "Server port set to: 6390\n"
       "Server bind address set to: ::1\n"
       "Password authentication enabled\n"
       "Backups disabled\n"
       "Backup interval set to: 2 minutes\n"
       "Maximum backup files set to: 3\n"
       "Connection timeout set to: 60 seconds\n",
       everything},
  };
}

class ParseArgumentsTest : public ::testing::TestWithParam<OptionCase> {
 protected:
  // Resetting beforehand as well protects a row from settings left by another test in the same
  // process.
  void SetUp() override { Pelorin::ResetSettingsForTests(); }
  void TearDown() override { Pelorin::ResetSettingsForTests(); }
};

TEST_P(ParseArgumentsTest, PrintsItsLinesAndSetsTheSettings) {
  const OptionCase& c = GetParam();
  // The capture has to begin before the parser runs and finish before the checks, so that the
  // compared text is the parser's output and not a failure message.
  testing_support::ConsoleCapture capture;
  Pelorin::ParseArguments(c.args);
  const std::string output = capture.Finish();

  // EXPECT rather than ASSERT lets a row with wrong output still report which settings are wrong.
  EXPECT_EQ(output, c.output);
  EXPECT_EQ(Pelorin::Port, c.settings.port);
  EXPECT_EQ(Pelorin::BindAddress, c.settings.bind_address);
  EXPECT_EQ(Pelorin::Password, c.settings.password);
  EXPECT_EQ(Pelorin::BackupEnabled, c.settings.backup_enabled);
  EXPECT_EQ(Pelorin::BackupIntervalMinutes, c.settings.backup_interval_minutes);
  EXPECT_EQ(Pelorin::MaxBackupFiles, c.settings.max_backup_files);
  EXPECT_EQ(Pelorin::ConnectionTimeoutSeconds, c.settings.connection_timeout_seconds);
}

// The row's name becomes the last part of the test name, so it must be unique in the table and
// free of spaces and punctuation, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Options, ParseArgumentsTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
