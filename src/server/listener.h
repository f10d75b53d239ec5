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
// ("Server error: " and its message) or after SIGINT or SIGTERM has stopped the listener, and
// in both cases only once every connection has been stopped and closed: the batches that were
// running have finished and no line runs any more, so that the final snapshot that follows
// holds every acknowledged write. Once the listener has stopped, a further SIGINT or SIGTERM
// has its default action and ends the process at once.
void StartServerAsync();

// The server of the pipeline test: runs StartServerAsync on a thread of its own and returns
// at once. A listener that cannot be opened is dropped without a message. The stop signals
// are the test client's in this mode (pipeline_test/interruption.h): they are blocked before
// this server starts, so its listener never sees them.
void StartServerInBackground();

}  // namespace Pelorin
