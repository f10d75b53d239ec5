// The writes and reads of a test connection that a stalled or silent server could keep
// waiting for ever. Each ends after the idle limit, the second without progress after which
// the reply counting gives up too, and every failure names what failed and why.
//
// Thread-safety: each call touches only the stream and buffer it is given; many clients run
// them at once, each on its own connection, whose handlers never run at once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string_view>

namespace PipelineTest {

// How long a test connection waits for progress: bytes taken by a write, bytes brought by a
// read.
inline constexpr std::chrono::milliseconds kIdleLimit{1000};

// A wait of a test connection that ran out of the idle limit; the message names the wait.
class IdleLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes all of `bytes`. Throws std::system_error "Write failed: <cause>" on a write error, and
// IdleLimitError "Write timed out: the server took no bytes for 1 second" when the server takes
// nothing for kIdleLimit.
asio::awaitable<void> WriteWithinIdleLimit(asio::ip::tcp::socket& stream, std::string_view bytes);

// One read of up to buffer.size() bytes, waiting for at least one byte or the peer's close;
// returns the number of bytes read (0 once the peer has closed). Throws std::system_error
// "Read failed: <cause>" on a read error, and IdleLimitError "<waited_for> timed out: nothing
// arrived for 1 second" when nothing arrives for kIdleLimit.
asio::awaitable<std::size_t> ReadSomeWithinIdleLimit(asio::ip::tcp::socket& stream,
                                                     std::span<char> buffer,
                                                     std::string_view waited_for);

}  // namespace PipelineTest
