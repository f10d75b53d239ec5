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

// What the command line asks start-up to run.
enum class RunMode {
  kServer,        // The server, with the settings applied.
  kPipelineTest,  // The pipeline test mode over the whole argument array.
};

// Applies the options of `args` (the command-line arguments without the program
// name) to the settings, in order, printing one line per option applied or
// refused. Arguments that are no option word are ignored. Returns kServer when
// the array is done. `--help`/`-h` prints the usage text and ends the process
// with exit code 0; `--pipeline-test`/`-pt` prints that the mode starts and
// returns kPipelineTest at once: the arguments after it belong to the test
// client alone.
RunMode ParseArguments(const std::vector<std::string>& args);

// Prints the usage text.
void DisplayHelp();

}  // namespace Pelorin
