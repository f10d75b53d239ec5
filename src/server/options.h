// The server's command line: the option parser that writes the settings, and
// the usage text.
//
// Thread-safety: ParseArguments writes the settings and must run on the main
// thread during start-up, before any other thread of the server exists.
// DisplayHelp only writes to the console and may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace Pelorin {

// Applies the options of `args` (the command-line arguments without the program
// name) to the settings, in order, printing one line per option applied or
// refused. Arguments that are no option word are ignored. Returns when the
// array is done. `--help`/`-h` prints the usage text and ends the process with
// exit code 0; `--pipeline-test`/`-pt` runs the pipeline test mode, which ends
// the process with exit code 0 once the test has completed and throws when the
// test run fails.
void ParseArguments(const std::vector<std::string>& args);

// Prints the usage text.
void DisplayHelp();

}  // namespace Pelorin
