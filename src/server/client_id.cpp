/*
 * Builds the text a connection is known by: its remote address and port, or a random GUID, which
 * the connection loop falls back on when the socket cannot report its peer.
 */
#include "server/client_id.h"

#include <array>
#include <cstdint>
#include <random>

namespace Pelorin {

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  std::string text;
  // IPv6 text contains colons itself, so the brackets keep the port's colon distinct.
  if (address.is_v6()) {
    text.push_back('[');
    text.append(address.to_string());
    text.push_back(']');
  } else {
    text = address.to_string();
  }
  text.push_back(':');
  text.append(std::to_string(endpoint.port()));
  return text;
}

std::string NewGuidText() {
  std::random_device source;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = source();
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  // A random (version 4, RFC 4122 variant) GUID.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // Fixes the top two bits to 10 and keeps the other six random: 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace Pelorin
