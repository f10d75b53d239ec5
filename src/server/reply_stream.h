// The outgoing side of one connection: the accepted socket and the replies not yet sent.
//
// Replies are gathered and sent together: everything produced while the lines of one read are
// handled leaves in as few writes as possible, in exactly the order it was produced, and
// nothing waits for more input (the connection loop flushes before it reads again). A failed
// send raises ConnectionIoError.
//
// Thread-safety: none; a stream belongs to one connection and is used only on its strand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace Pelorin {

// A strand on one context of the server pool. Every connection runs on one, and its socket
// is bound to it; the listener runs on one too.
using PoolStrand = asio::strand<asio::io_context::executor_type>;
using ConnectionSocket = asio::basic_stream_socket<asio::ip::tcp, PoolStrand>;

// A read or write of a connection that failed. The message names the operation and holds the
// socket error's text; the code is the socket error.
class ConnectionIoError : public std::runtime_error {
 public:
  ConnectionIoError(const std::string& message, std::error_code code)
      : std::runtime_error(message), code_(code) {}
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

class ReplyStream {
 public:
  // Puts `socket` in non-blocking mode: reads and writes are tried at once and awaited only
  // when they would block.
  explicit ReplyStream(ConnectionSocket& socket) : socket_(socket) {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  // The context of the server pool whose thread serves this connection (its strand's): the
  // batch executor runs a batch's first chunk of lines there, on the thread already awake.
  asio::io_context& ConnectionContext() const {
    return socket_.get_executor().get_inner_executor().context();
  }

  // Queues `bytes` behind everything queued before.
  void Append(std::string_view bytes) { pending_.append(bytes); }
  void Reserve(std::size_t additional) { pending_.reserve(pending_.size() + additional); }

  // True when so much is queued that it should be sent now rather than gathered further.
  bool NeedsFlush() const { return pending_.size() >= kGatherLimit; }

  // Sends everything queued, in one write, and waits until it has been handed to the socket.
  // Raises ConnectionIoError when the write fails; the queued bytes are dropped either way.
  asio::awaitable<void> Flush();

  // Sends as much of what is queued as the socket takes without waiting, and drops the rest;
  // errors are ignored. For a connection that is about to close.
  void SendWhatFits();

 private:
  static constexpr std::size_t kGatherLimit = 256 * 1024;
  static constexpr std::size_t kKeptCapacity = 1024 * 1024;

  ConnectionSocket& socket_;
  std::string pending_;
};

}  // namespace Pelorin
