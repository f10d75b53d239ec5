#include "pipeline_test/reply_counting.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <system_error>
#include <tuple>

#include "pipeline_test/bounded_io.h"
#include "platform/console.h"

namespace PipelineTest {
namespace {

constexpr int kIdleStepsBeforeGivingUp = 10;
// The steps add up to the idle limit that bounds every other wait of a test connection.
constexpr auto kIdleStep = kIdleLimit / kIdleStepsBeforeGivingUp;
constexpr std::int32_t kProgressInterval = 50;

std::string CountLine(std::string_view label, std::int32_t count, std::int32_t expected,
                      std::string_view trailer) {
  std::string line(label);
  line.append(std::to_string(count)).append("/").append(std::to_string(expected));
  line.append(trailer);
  return line;
}

}  // namespace

std::int32_t CountReplyLines(std::string_view bytes) {
  std::int32_t lines = 0;
  std::size_t piece_start = 0;
  while (true) {
    const std::size_t separator = bytes.find("\r\n", piece_start);
    const std::size_t piece_end = separator == std::string_view::npos ? bytes.size() : separator;
    if (piece_end > piece_start) ++lines;
    if (separator == std::string_view::npos) return lines;
    piece_start = separator + 2;
  }
}

namespace {

// The wait behind both entry points. Idle steps count only while `request_written` is null
// or true.
asio::awaitable<std::int32_t> CountReplies(asio::ip::tcp::socket& stream, std::span<char> buffer,
                                           std::int32_t expected, std::string_view client_name,
                                           const bool* request_written) {
  std::int32_t count = 0;
  int idle_steps = 0;
  asio::steady_timer step_timer(stream.get_executor());
  const std::string progress_label = std::string(client_name) + ": Received ";
  while (count < expected) {
    if (idle_steps >= kIdleStepsBeforeGivingUp) {
      platform::WriteLine(CountLine("Warning: Only received ", count, expected, " responses"));
      co_return count;
    }

    asio::error_code error;
    std::size_t bytes_read = 0;
    if (stream.available(error) > 0) {
      std::tie(error, bytes_read) =
          co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                          asio::experimental::as_tuple(asio::use_awaitable));
    } else {
      // Nothing is waiting: wait at most one idle step for bytes. The wait is a
      // read rather than a readiness wait, because the edge-triggered reactor
      // can miss readiness that arrived just before such a wait was registered,
      // and every miss would cost a step.
      step_timer.expires_after(kIdleStep);
      auto [order, read_error, transferred, timer_error] =
          co_await asio::experimental::make_parallel_group(
              stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                     asio::experimental::deferred),
              step_timer.async_wait(asio::experimental::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      error = read_error;
      bytes_read = transferred;
      if (bytes_read == 0 && error == asio::error::eof) {
        // The peer has closed and no byte will come. Let the step run its full
        // length, as on a silent open connection, instead of spinning on the
        // closed one.
        if (timer_error == asio::error::operation_aborted) {
          co_await step_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        error = asio::error_code();
      }
      if (bytes_read == 0 && (!error || error == asio::error::operation_aborted)) {
        if (request_written == nullptr || *request_written) ++idle_steps;
        continue;
      }
    }
    if (error) throw std::system_error(error, "Read failed");

    count += CountReplyLines(std::string_view(buffer.data(), bytes_read));
    if (count % kProgressInterval == 0) {
      platform::WriteLine(CountLine(progress_label, count, expected, " responses"));
    }
    idle_steps = 0;
  }
  co_return count;
}

}  // namespace

asio::awaitable<std::int32_t> ReadResponses(asio::ip::tcp::socket& stream, std::span<char> buffer,
                                            std::int32_t expected, std::string_view client_name) {
  co_return co_await CountReplies(stream, buffer, expected, client_name, nullptr);
}

asio::awaitable<std::int32_t> ReadResponsesDuringWrite(asio::ip::tcp::socket& stream,
                                                       std::span<char> buffer,
                                                       std::int32_t expected,
                                                       std::string_view client_name,
                                                       const bool& request_written) {
  co_return co_await CountReplies(stream, buffer, expected, client_name, &request_written);
}

}  // namespace PipelineTest
