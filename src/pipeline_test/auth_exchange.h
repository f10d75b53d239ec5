// The AUTH exchange that opens every test connection when a password is set.
//
// Thread-safety: touches only the stream it is given and a receive buffer of
// its own; many clients run it at once, each on its own connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/exception_text.h"

namespace PipelineTest {

// A server that refused the password; the message is "Authentication failed: "
// followed by the server's whole reply as read, which may hold any byte.
class AuthenticationError : public platform::TextError {
 public:
  using platform::TextError::TextError;
};

// With an empty Password, returns at once without writing or reading. Otherwise
// writes "AUTH <password>\r\n" in one write, reads once (up to BufferSize
// bytes, waiting for at least one byte or the peer's close) and returns when
// the reply begins with "+OK". Throws AuthenticationError for any other reply
// (also an empty one from a closed peer), std::system_error on a write or read
// error, and IdleLimitError when the write makes no progress or no reply
// arrives within the idle limit (bounded_io.h).
asio::awaitable<void> Authenticate(asio::ip::tcp::socket& stream);

}  // namespace PipelineTest
