#include "pipeline_test/auth_exchange.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pipeline_test/bounded_io.h"
#include "pipeline_test/options.h"
#include "platform/utf8.h"

namespace PipelineTest {

asio::awaitable<void> Authenticate(asio::ip::tcp::socket& stream) {
  if (Password.empty()) co_return;

  const std::string request = "AUTH " + Password + "\r\n";
  co_await WriteWithinIdleLimit(stream, request);

  // Left unfilled: the read writes only the bytes it brings, so the pages of a buffer of up to
  // 2 GB are never touched, and the client's measured time holds no filling.
  const std::size_t size = static_cast<std::size_t>(BufferSize);
  const auto buffer = std::make_unique_for_overwrite<char[]>(size);
  const std::size_t bytes_read =
      co_await ReadSomeWithinIdleLimit(stream, std::span<char>(buffer.get(), size), "AUTH reply");

  const std::string_view reply(buffer.get(), bytes_read);
  if (!reply.starts_with("+OK")) {
    // The reply goes into a console line, which stays valid text whatever the peer sent.
    throw AuthenticationError("Authentication failed: " + platform::RepairedUtf8(reply));
  }
}

}  // namespace PipelineTest
