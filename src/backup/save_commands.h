// The commands SAVE and BGSAVE, and their rows in the server's dispatch table.
// The server core does not know the backup system, so start-up installs these
// rows (InstallSaveCommands) before the listener opens.
//
// Thread-safety: called concurrently from command tasks. SAVE holds its task for the whole
// snapshot (waiting first for any snapshot already running); BGSAVE returns at once.
#pragma once

#include <string>

namespace Pelorin {

// Takes a snapshot and waits for it: "+OK\r\n" when a snapshot file was written, or when there
// was nothing to write (an empty keyspace and no snapshot file yet, or backups switched off);
// "-ERR snapshot failed: <reason>\r\n" when no snapshot file was written for it (the console
// tells more); "-ERR save failed: ..." for a failure before the snapshot could begin.
std::string HandleSaveCommand();

// Queues a snapshot on the background executor: "+Background saving started\r\n".
std::string HandleBgSaveCommand();

// Adds the SAVE and BGSAVE rows to the dispatch table.
void InstallSaveCommands();

}  // namespace Pelorin
