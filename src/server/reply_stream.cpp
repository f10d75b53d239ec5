#include "server/reply_stream.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace Pelorin {

asio::awaitable<void> ReplyStream::Flush() {
  if (pending_.empty()) co_return;
  auto [error, written] = co_await asio::async_write(
      socket_, asio::buffer(pending_), asio::experimental::as_tuple(asio::use_awaitable));
  (void)written;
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

}  // namespace Pelorin
