#include "pipeline_test/bounded_io.h"

#include <sys/socket.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <string>
#include <system_error>

namespace PipelineTest {

// The texts below name the limit.
static_assert(kIdleLimit == std::chrono::seconds(1));

asio::awaitable<void> WriteWithinIdleLimit(asio::ip::tcp::socket& stream, std::string_view bytes) {
  // Most requests fit into the socket's send buffer at once: try that first, without arming a
  // timer, since the sequential test pays for every step of each of its round trips.
  while (!bytes.empty()) {
    const ssize_t sent =
        ::send(stream.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::system_error(errno, std::system_category(), "Write failed");
    }
    break;
  }

  // The buffer is full: each wait for room ends after the idle limit. The wait is a write
  // rather than a readiness wait, because the edge-triggered reactor can miss readiness that
  // came just before such a wait was registered.
  asio::steady_timer timer(stream.get_executor());
  while (!bytes.empty()) {
    timer.expires_after(kIdleLimit);
    auto [order, write_error, written, timer_error] =
        co_await asio::experimental::make_parallel_group(
            stream.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                    asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    bytes.remove_prefix(written);
    if (written > 0) continue;
    if (order[0] == 1) {
      throw IdleLimitError("Write timed out: the server took no bytes for 1 second");
    }
    if (write_error) throw std::system_error(write_error, "Write failed");
  }
}

asio::awaitable<std::size_t> ReadSomeWithinIdleLimit(asio::ip::tcp::socket& stream,
                                                     std::span<char> buffer,
                                                     std::string_view waited_for) {
  asio::steady_timer timer(stream.get_executor(), kIdleLimit);
  auto [order, read_error, bytes_read, timer_error] =
      co_await asio::experimental::make_parallel_group(
          stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                 asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (bytes_read > 0 || read_error == asio::error::eof) co_return bytes_read;
  if (order[0] == 1) {
    throw IdleLimitError(std::string(waited_for) + " timed out: nothing arrived for 1 second");
  }
  if (read_error) throw std::system_error(read_error, "Read failed");
  co_return bytes_read;
}

}  // namespace PipelineTest
