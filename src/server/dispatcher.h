// The single entry for every command line: tokenising, the pre-gate commands,
// the authentication gate, the dispatch table and the catch that turns an
// escaping error into an error reply.
//
// Thread-safety: ProcessCommand is called concurrently from many pool threads;
// it keeps no state between calls.
#pragma once

#include <string>
#include <string_view>

namespace Pelorin {

// The complete reply to one command line (without its "\r\n") of the client
// `client_id`. Raises nothing but LineMustLeavePoller, and that only inside a
// PollerLineScope (poller_work.h), before the line has changed anything.
std::string ProcessCommand(std::string_view line, const std::string& client_id);

}  // namespace Pelorin
