/*
 * Prints the command-line help from a fixed table of lines. DisplayHelp joins the entries in table
 * order, ending each with a line feed, and hands the result to the console in one call. The
 * defaults shown are plain text and are not read from the settings, so a changed default or a new
 * option has to be entered here as well. Adjacent literals with no comma between them form one
 * entry, so dropping a comma would run two printed lines together.
 */
#include <string>
#include <string_view>

#include "platform/console.h"
#include "server/options.h"

namespace Pelorin {
namespace {

// One entry per printed line; "\n" inside an entry adds a blank line after it.
// The option descriptions start in column 33, the example descriptions in
// column 34 and their continuation lines in column 35.
constexpr std::string_view kUsageLines[] = {
    "\nPelorin - an in-memory key-value server for strings, lists and hashes",
    "Usage: pelorin [options]\n",
    "Options:",
    "  --port, -p <number>           Set server port (default: 6379)",
    "  --bind, -b <address>          Set server bind address (default: "
    "127.0.0.1)",
    "  --password, -pass <string>    Set server password for AUTH command",
    "  --no-backup, -nb              Disable automatic backups",
    "  --backup-interval, -bi <mins> Set backup interval in minutes (default: "
    "5)",
    "  --max-backups, -mb <number>   Set maximum number of backup files to "
    "keep (default: 10)",
    "  --timeout, -t <seconds>       Set client connection timeout in seconds "
    "(default: 300)",
    "  --pipeline-test, -pt          Run in pipeline test mode",
    "  --help, -h                    Display this help message\n",
    "Pipeline Test Options:",
    "  --host <address>              Set test host (default: 127.0.0.1)",
    "  --clients <number>            Number of concurrent clients (default: 1)",
    "  --commands <number>           Number of commands per client (default: "
    "10000)",
    "  --batch <number>              Batch size for batched test (default: "
    "100)",
    "  --buffer <size>               Buffer size in KB (default: 1024)\n",
    "Examples:",
    "  pelorin --port 6380            Run server on port 6380",
    "  pelorin --bind 0.0.0.0         Listen on all network interfaces",
    "  pelorin --bind 192.168.1.10    Listen on a specific network interface",
    "  pelorin --password tulipa482   Require password authentication",
    "  pelorin -nb                    Run server with backups disabled",
    "  pelorin -bi 10                 Run server with backups every 10 minutes",
    "  pelorin -mb 5                  Keep only 5 most recent backup files",
    "  pelorin -t 60                  Set connection timeout to 60 seconds",
    "  pelorin -pt                    Run pipeline performance test",
    "  pelorin -pt --clients 4        Run pipeline test with 4 concurrent "
    "clients",
    "  pelorin -pt --host 192.168.1.100 --port 6380 --password hunkol",
    "                                  Run pipeline test with custom "
    "connection settings",
    "  pelorin -pt --commands 5000 --batch 50",
    "                                  Run pipeline test with custom command "
    "count and batch "
    "size",
};

}  // namespace

// Returns to the caller once the text is written; it does not end the process itself.
void DisplayHelp() {
  // One write for the whole text, so that no other thread's line lands inside
  // it.
  std::string text;
  for (const std::string_view line : kUsageLines) {
    text.append(line);
    // Every entry gets its line feed here, so those inside the table are extra: the first entry
    // starts with one and the output opens with a blank line, while "Usage: pelorin [options]\n"
    // ends in two and leaves a blank line before "Options:".
    text.push_back('\n');
  }
  platform::WriteText(text);
}

}  // namespace Pelorin
