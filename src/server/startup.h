// Start-up of the server process: the option parser, the backup start-up and
// the listener, in that order, all on the main thread; and the pipeline test
// mode that the option parser hands over to.
//
// Thread-safety: Main is called once, on the main thread, before any other
// thread of the server exists; the settings are complete and fixed when the
// listener opens.
#pragma once

#include <string>
#include <vector>

namespace Pelorin {

// Runs the server for the command-line arguments `args` (without the program
// name). Returns after the accept loop has failed (the error has been printed
// by then); throws when the listener cannot be opened or a pipeline test run
// fails. Never returns after `--help` or a completed pipeline test run: the
// process ends inside.
void Main(const std::vector<std::string>& args);

// The pipeline test mode: starts the server in the background (its failure to
// open the listener is dropped), pauses 1000 ms, runs the test client over the
// whole argument array and ends the process with exit code 0 once the test has
// completed. Throws when the test run fails. Called by ParseArguments at the
// option that selects the mode.
[[noreturn]] void RunPipelineTestMode(const std::vector<std::string>& args);

}  // namespace Pelorin
