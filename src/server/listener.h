// The TCP listener: prints the start-up banner, listens on BindAddress and Port, and accepts
// connections, each served by its own connection loop on the server pool.
//
// Thread-safety: StartServerAsync may be called from any thread; it blocks the calling thread
// while the server runs on the pool. One listener per process is the intended use.
#pragma once

#include <system_error>

#include "server/reply_stream.h"

namespace Pelorin {

// Sets what every accepted socket gets before its connection loop starts: the receive and send
// timeouts of ConnectionTimeoutSeconds and no delay for small writes. The send and receive
// buffer sizes stay the kernel's, which it grows with the connection's needs. Returns the
// first failure.
std::error_code ConfigureAcceptedSocket(ConnectionSocket& socket);

// Prints the banner, opens the listener (throws when BindAddress is no numeric IP address,
// Port lies outside 0 to 65535, or the endpoint cannot be bound or listened on), prints the
// listening line and serves. Returns after an error of the accept loop has been reported
// ("Server error: " and its message) or after SIGINT or SIGTERM has stopped the listener.
// Connections already running go on after it returns.
void StartServerAsync();

// The server of the pipeline test: runs StartServerAsync on a thread of its own and returns
// at once. A listener that cannot be opened is dropped without a message; SIGINT or SIGTERM
// ends the whole process in an orderly way (exit hooks, exit code 0).
void StartServerInBackground();

}  // namespace Pelorin
