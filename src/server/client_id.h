// Client ids: the text that names one connection in every log line and keys its state.
//
// Thread-safe: pure functions (NewGuidText draws from the system's random source).
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>

namespace Pelorin {

// "127.0.0.1:54321" for IPv4, "[::1]:54321" for IPv6.
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

// A new random GUID in its 36-character form: 32 lower-case hexadecimal digits in groups of
// 8, 4, 4, 4 and 12 joined by hyphens.
std::string NewGuidText();

}  // namespace Pelorin
