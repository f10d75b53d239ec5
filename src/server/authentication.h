// Password authentication of connections, keyed by client id.
//
// Thread-safety: both functions may be called from any thread at once; the
// state they use is the concurrent AuthenticatedClients() map and the start-up
// setting Password (read only). Neither the configured nor an attempted
// password is ever written to any output.
#pragma once

#include <string>
#include <string_view>

namespace Pelorin {

// AUTH with the word `password`: marks `client_id` authenticated when it equals
// the configured password, and returns the reply.
std::string HandleAuthCommand(std::string_view password, const std::string& client_id);

// True when `attempt` equals the configured password. Its time depends on the
// lengths only, never on where the texts first differ.
bool PasswordMatches(std::string_view attempt);

// True when no password is configured or `client_id` has authenticated.
bool IsAuthenticated(std::string_view client_id);

}  // namespace Pelorin
