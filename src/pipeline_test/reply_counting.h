// Counting of reply lines on a test connection.
//
// The unit is the reply line: a non-empty piece of the bytes of one read
// between "\r\n" separators. Every reply to SET, GET, PIPELINE and EXEC is one
// such line; an uncounted array reply is one line for "*\r\n" plus one per
// element. Each read is counted by itself and no reply is parsed, so a line
// divided between two reads counts once in each.
//
// Thread-safety: CountReplyLines is pure. ReadResponses touches only the stream
// and buffer it is given; many clients run it at once, each on its own
// connection, whose handlers never run at once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <string_view>

namespace PipelineTest {

// The number of non-empty pieces of `bytes` between occurrences of "\r\n". A
// lone "\r" or "\n" does not separate, and a piece of white space only counts.
std::int32_t CountReplyLines(std::string_view bytes);

// Reads replies from `stream` into `buffer` until at least `expected` reply
// lines have been counted, and returns the count (which may pass `expected`).
// Prints "<client_name>: Received <count>/<expected> responses" after each read
// that leaves the count a multiple of 50. After ten idle steps in a row, each a
// wait of 100 ms in which no byte arrived, it prints "Warning: Only received
// <count>/<expected> responses" and returns the short count; a peer that has
// closed counts as idle. Throws std::system_error on a read error. The caller
// awaits it at once, so `client_name` outlives the call.
asio::awaitable<std::int32_t> ReadResponses(asio::ip::tcp::socket& stream, std::span<char> buffer,
                                            std::int32_t expected, std::string_view client_name);

// As ReadResponses, for a wait that begins while the request is still being written (on the
// same loop or strand): idle steps count only once `request_written` is true, so the limit
// runs from the end of the request, as for a wait that follows its write.
asio::awaitable<std::int32_t> ReadResponsesDuringWrite(asio::ip::tcp::socket& stream,
                                                       std::span<char> buffer,
                                                       std::int32_t expected,
                                                       std::string_view client_name,
                                                       const bool& request_written);

}  // namespace PipelineTest
