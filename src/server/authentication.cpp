#include "server/authentication.h"

#include <cstddef>

#include "platform/console.h"
#include "server/replies.h"
#include "server/settings.h"

namespace Pelorin {
namespace {

// Equality whose time depends on the lengths only, not on where the texts first
// differ, so a client cannot find the password one character at a time by
// timing its attempts.
bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  // Keeps the compiler from turning the loop back into an early-exit
  // comparison.
  asm volatile("" : "+r"(difference));
  return difference == 0;
}

}  // namespace

bool PasswordMatches(std::string_view attempt) { return ConstantTimeEquals(attempt, Password); }

std::string HandleAuthCommand(std::string_view password, const std::string& client_id) {
  if (Password.empty()) {
    platform::WriteLine("AUTH command received but server has no password set");
    return ErrorReply("this server does not require authentication");
  }
  if (!PasswordMatches(password)) {
    platform::WriteLine("Client " + client_id + " failed to authenticate: invalid password");
    return ErrorReply("invalid password");
  }
  platform::WriteLine("Client " + client_id + " successfully authenticated");
  AuthenticatedClients().Set(client_id, true);
  return std::string(kOkReply);
}

bool IsAuthenticated(std::string_view client_id) {
  if (Password.empty()) return true;
  return AuthenticatedClients().Find(client_id).value_or(false);
}

}  // namespace Pelorin
