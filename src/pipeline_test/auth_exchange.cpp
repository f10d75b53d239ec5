/*
 * Sends one AUTH line and judges the server by a single read, so the connection goes on to test
 * traffic only after a reply that begins with +OK. Any other reply is made printable and thrown.
 */
#include "pipeline_test/auth_exchange.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pipeline_test/options.h"
#include "platform/unicode_text.h"

namespace PipelineTest {
namespace {

// The reply as text for the error message: bytes that are not UTF-8 become
// U+FFFD, so the console line stays valid text whatever the peer sent.
std::string DecodeReply(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  // Each pass drops the bytes just decoded, so the loop ends only because DecodeUtf8 reports a
  // length above zero, for malformed input too.
  while (!bytes.empty()) {
    char32_t code_point = 0;
    bool valid = true;
    const std::size_t length = platform::DecodeUtf8(bytes, code_point, valid);
    if (valid) {
      text.append(bytes.substr(0, length));
    } else {
      platform::AppendUtf8(text, U'\uFFFD');
    }
    bytes.remove_prefix(length);
  }
  return text;
}

}  // namespace

asio::awaitable<void> Authenticate(asio::ip::tcp::socket& stream) {
  if (Password.empty()) co_return;

  const std::string request = "AUTH " + Password + "\r\n";
  co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);

  std::vector<char> buffer(static_cast<std::size_t>(BufferSize));
  auto [error, bytes_read] = co_await stream.async_read_some(
      asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
  // End of file is let through: a peer that closed gives an empty reply, which fails the +OK test
  // and is reported as an authentication failure.
  if (error && error != asio::error::eof) throw std::system_error(error, "Read failed");

  const std::string_view reply(buffer.data(), bytes_read);
  if (!reply.starts_with("+OK")) {
    throw AuthenticationError("Authentication failed: " + DecodeReply(reply));
  }
}

}  // namespace PipelineTest
