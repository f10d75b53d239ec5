#include "pipeline_test/auth_exchange.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pipeline_test/options.h"
#include "platform/utf8.h"

namespace PipelineTest {

asio::awaitable<void> Authenticate(asio::ip::tcp::socket& stream) {
  if (Password.empty()) co_return;

  const std::string request = "AUTH " + Password + "\r\n";
  co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);

  std::vector<char> buffer(static_cast<std::size_t>(BufferSize));
  auto [error, bytes_read] = co_await stream.async_read_some(
      asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
  if (error && error != asio::error::eof) throw std::system_error(error, "Read failed");

  const std::string_view reply(buffer.data(), bytes_read);
  if (!reply.starts_with("+OK")) {
    // The reply goes into a console line, which stays valid text whatever the peer sent.
    throw AuthenticationError("Authentication failed: " + platform::RepairedUtf8(reply));
  }
}

}  // namespace PipelineTest
