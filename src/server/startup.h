// Start-up of the server process: the one place that knows every subsystem. It
// runs the option parser, then either the pipeline test mode or the backup
// start-up and the listener, in that order, all on the main thread. The server
// core, the backup system and the test client know nothing of one another
// beyond the edges named in change_notification.h, command_table.h and
// save_commands.h; this module and the process entry are built on top of all
// three.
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

}  // namespace Pelorin
