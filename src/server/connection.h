// The connection loop: one coroutine per accepted connection, on the connection's own strand.
//
// It names the connection by its client id, registers its per-connection state, reads the
// client's bytes, frames them into lines, handles the bare control lines QUIT, PIPELINE and
// EXEC itself and hands every other line to the batch executor when the flush rule says so.
// It ends on a bare QUIT, on inactivity, when the peer closes, on an error or when the server
// stops, and always removes the connection's state and prints "Client <id> disconnected." last.
//
// Thread-safety: HandleClientAsync must run on the strand its socket is bound to. Many
// connections run at once; they share only the per-connection maps (each touching its own
// key) and the console. IsNonPipelineCommand is a pure function.
#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "server/connection_registry.h"
#include "server/reply_stream.h"

namespace Pelorin {

// Serves one accepted connection until it ends; owns and closes `client`. Reports nothing to
// its caller: every error is logged and ends this connection only. The connection is live in
// `registry` from before its first line until it has closed; when the registry stops it, it
// finishes the batch it is running, starts no new line and closes.
asio::awaitable<void> HandleClientAsync(
    ConnectionSocket client, ConnectionRegistry& registry = ConnectionRegistry::Instance());

// True when the first word of `line` (trimmed, up to its first space) upper-cased is AUTH,
// PING, QUIT, PIPELINE or EXEC.
bool IsNonPipelineCommand(std::string_view line);

}  // namespace Pelorin
