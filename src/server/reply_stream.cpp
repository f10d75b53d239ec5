#include "server/reply_stream.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace Pelorin {

asio::awaitable<void> ReplyStream::Flush() {
  if (pending_.empty()) co_return;
  // Send at once where the socket takes the bytes (the usual case): an asynchronous write
  // that completes at once still goes through the pool's queue, often to another thread.
  // The socket is non-blocking, so a full send buffer returns here and the rest is written
  // asynchronously.
  std::error_code error;
  std::size_t sent = 0;
  while (sent < pending_.size()) {
    sent += socket_.write_some(asio::buffer(pending_.data() + sent, pending_.size() - sent), error);
    if (error == asio::error::interrupted) continue;
    if (error) break;
  }
  if (error == asio::error::would_block || error == asio::error::try_again) {
    auto [async_error, written] = co_await asio::async_write(
        socket_, asio::buffer(pending_.data() + sent, pending_.size() - sent),
        asio::experimental::as_tuple(asio::use_awaitable));
    (void)written;
    error = async_error;
  }
  // Keep a modest buffer for the next replies; give back what one huge reply grew it to.
  if (pending_.capacity() > kKeptCapacity) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
  if (error) {
    throw ConnectionIoError("Write to the connection failed: " + error.message(), error);
  }
}

void ReplyStream::SendWhatFits() {
  std::error_code error;
  std::size_t sent = 0;
  while (sent < pending_.size()) {
    sent += socket_.write_some(asio::buffer(pending_.data() + sent, pending_.size() - sent), error);
    if (error && error != asio::error::interrupted) break;
  }
  pending_.clear();
}

}  // namespace Pelorin
