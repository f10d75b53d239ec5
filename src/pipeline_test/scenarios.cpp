#include "pipeline_test/scenarios.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "pipeline_test/auth_exchange.h"
#include "pipeline_test/bounded_io.h"
#include "pipeline_test/client_pool.h"
#include "pipeline_test/options.h"
#include "pipeline_test/reply_counting.h"
#include "platform/console.h"

namespace PipelineTest {
namespace {

using asio::ip::tcp;

// What differs between the three tests apart from their traffic.
struct TestFamily {
  std::string_view title;
  std::string_view client_name_prefix;
  std::string_view key_prefix;
  std::string_view summary_heading;
};

constexpr TestFamily kSequentialFamily = {"=== Sequential Test ===", "Sequential-Client",
                                          "seq:client", "\nSequential Test Summary:"};
constexpr TestFamily kPipelinedFamily = {"=== Pipelined Test ===", "Pipeline-Client", "pipe:client",
                                         "\nPipelined Test Summary:"};
constexpr TestFamily kBatchedFamily = {"=== Batched Test ===", "Batch-Client", "batch:client",
                                       "\nBatched Test Summary:"};

void AppendDecimal(std::string& out, std::int64_t value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// An expected number of reply lines, computed wide and kept within the
// counter's range.
std::int32_t LineCount(std::int64_t lines) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(lines, std::numeric_limits<std::int32_t>::max()));
}

// The request lines of one client. Key i is the family's key prefix, the client
// number, ":key:" and i; its value is "value:" and i.
class RequestLines {
 public:
  RequestLines(std::string_view key_prefix, std::int32_t client_number)
      : key_stem_(std::string(key_prefix) + std::to_string(client_number) + ":key:") {}

  void AppendSet(std::string& out, std::int64_t index) const {
    out.append("SET ").append(key_stem_);
    AppendDecimal(out, index);
    out.append(" value:");
    AppendDecimal(out, index);
    out.append("\r\n");
  }

  void AppendGet(std::string& out, std::int64_t index) const {
    out.append("GET ").append(key_stem_);
    AppendDecimal(out, index);
    out.append("\r\n");
  }

  // One text of the SET and GET lines of pairs [first, first + count), built in
  // one buffer.
  std::string Pairs(std::int64_t first, std::int64_t count) const {
    std::string text;
    if (count <= 0) return text;
    const std::size_t digits = std::to_string(first + count - 1).size();
    const std::size_t pair_size = 2 * key_stem_.size() + 3 * digits + 22;
    text.reserve(static_cast<std::size_t>(count) * pair_size);
    for (std::int64_t index = first; index < first + count; ++index) {
      AppendSet(text, index);
      AppendGet(text, index);
    }
    return text;
  }

 private:
  const std::string key_stem_;
};

asio::awaitable<void> Write(tcp::socket& stream, std::string_view text) {
  co_await WriteWithinIdleLimit(stream, text);
}

// Writes `texts` in order, each in one write, and sets `written` at the end, also
// when a write fails, so that a reply wait running beside it can run out.
asio::awaitable<void> WriteAll(tcp::socket& stream, std::span<const std::string_view> texts,
                               bool& written) {
  struct SetOnExit {
    bool& flag;
    ~SetOnExit() { flag = true; }
  } set_on_exit{written};
  for (const std::string_view text : texts) co_await Write(stream, text);
}

// Writes `texts` (each in one write, in order) while the replies are counted,
// and returns the count. A server answers a long request while it is still
// arriving; a client that read only after its last write would leave those
// replies to fill the socket buffers until both sides wait on each other. The
// reply wait's idle limit runs from the end of the request, as for a wait that
// follows it. Fails with the write's error, else the read's, once both have
// ended. Both halves run on the client's loop, one handler at a time.
asio::awaitable<std::int32_t> WriteWhileCounting(tcp::socket& stream,
                                                 std::span<const std::string_view> texts,
                                                 std::span<char> buffer, std::int32_t expected,
                                                 std::string_view client_name) {
  const auto executor = co_await asio::this_coro::executor;
  bool written = false;
  auto [order, write_error, read_error, count] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, WriteAll(stream, texts, written), asio::experimental::deferred),
          asio::co_spawn(executor,
                         ReadResponsesDuringWrite(stream, buffer, expected, client_name, written),
                         asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (write_error) std::rethrow_exception(write_error);
  if (read_error) std::rethrow_exception(read_error);
  co_return count;
}

// The endpoints of Host:Port. An address needs no resolver, whose background thread and
// descriptors a run would otherwise set up; a host name is resolved.
asio::awaitable<std::vector<tcp::endpoint>> Endpoints() {
  const auto port = static_cast<unsigned short>(Port);
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(Host, error);
  if (!error) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, results] =
      co_await resolver.async_resolve(Host, std::to_string(Port), tcp::resolver::numeric_service,
                                      asio::experimental::as_tuple(asio::use_awaitable));
  if (resolve_error) throw std::system_error(resolve_error);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Opens a connection to the first endpoint that takes it; throws the error of the last
// attempt.
asio::awaitable<tcp::socket> ConnectToAny(const std::vector<tcp::endpoint>& endpoints) {
  tcp::socket stream(co_await asio::this_coro::executor);
  asio::error_code error = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    stream.close(error);
    // Opened here rather than inside a connect of the whole range, which reports a socket
    // that cannot be opened (no descriptor left, say) as an aborted operation.
    stream.open(endpoint.protocol(), error);
    if (error) continue;
    std::tie(error) =
        co_await stream.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) co_return stream;
  }
  throw std::system_error(error);
}

// Opens a connection to Host:Port (a host name or an address) with TCP_NODELAY
// set, since the sequential test's small writes must not wait for
// acknowledgements. Every failure reads "Cannot connect to <host>:<port>: " and
// its cause.
asio::awaitable<tcp::socket> Connect() {
  const std::string target = "Cannot connect to " + Host + ":" + std::to_string(Port);
  if (Host.empty()) throw std::runtime_error(target + ": no host given");
  if (Port < 0 || Port > 65535) throw std::runtime_error(target + ": port outside 0 to 65535");
  try {
    tcp::socket stream = co_await ConnectToAny(co_await Endpoints());
    stream.set_option(tcp::no_delay(true));
    co_return stream;
  } catch (const std::system_error& error) {
    // Also what asio throws from within, such as a reactor that cannot get a descriptor.
    throw std::system_error(error.code(), target);
  }
}

// What a client's traffic needs besides its connection.
struct ClientContext {
  tcp::socket& stream;
  std::span<char> buffer;
  const RequestLines& requests;
  std::string_view client_name;
};

// Sends the family's traffic and returns the client's TotalResponses.
using Traffic = asio::awaitable<std::int32_t> (*)(const ClientContext&);

asio::awaitable<std::int32_t> SequentialTraffic(const ClientContext& client) {
  std::int32_t total_responses = 0;
  std::string request;
  for (std::int32_t index = 0; index < CommandCount; ++index) {
    request.clear();
    client.requests.AppendSet(request, index);
    co_await Write(client.stream, request);
    total_responses += co_await ReadResponses(client.stream, client.buffer, 1, client.client_name);

    request.clear();
    client.requests.AppendGet(request, index);
    co_await Write(client.stream, request);
    total_responses += co_await ReadResponses(client.stream, client.buffer, 1, client.client_name);

    if (index % 10 == 0) {
      platform::WriteLine(std::string(client.client_name) + ": Processed " + std::to_string(index) +
                          "/" + std::to_string(CommandCount) + " commands");
    }
  }
  co_return total_responses;
}

asio::awaitable<std::int32_t> PipelinedTraffic(const ClientContext& client) {
  co_await Write(client.stream, "PIPELINE\r\n");
  co_await ReadResponses(client.stream, client.buffer, 1, client.client_name);
  platform::WriteLine(std::string(client.client_name) + ": Sending commands...");

  const std::string commands = client.requests.Pairs(0, CommandCount);
  const std::string_view writes[] = {commands, "EXEC\r\n"};
  // Two lines per pair and the "+OK" that answers EXEC.
  co_return co_await WriteWhileCounting(client.stream, writes, client.buffer,
                                        LineCount(2 * std::int64_t{CommandCount} + 1),
                                        client.client_name);
}

asio::awaitable<std::int32_t> BatchedTraffic(const ClientContext& client) {
  const auto batch_total =
      static_cast<std::int64_t>(std::ceil(static_cast<double>(CommandCount) / BatchSize));
  std::int32_t total_responses = 0;
  for (std::int64_t start = 0; start < CommandCount; start += BatchSize) {
    const std::int64_t pairs = std::min<std::int64_t>(BatchSize, CommandCount - start);
    const std::string batch = client.requests.Pairs(start, pairs);
    const std::string_view writes[] = {batch};
    const std::int32_t responses = co_await WriteWhileCounting(
        client.stream, writes, client.buffer, LineCount(2 * pairs), client.client_name);
    total_responses += responses;

    platform::WriteLine(std::string(client.client_name) + ": Processed batch " +
                        std::to_string(start / BatchSize + 1) + "/" + std::to_string(batch_total) +
                        " (" + std::to_string(responses) + " responses)");
  }
  co_return total_responses;
}

// The frame every client routine shares: connect, authenticate, run the
// traffic, append the result. The connection is closed on every path by the
// socket's destructor.
asio::awaitable<void> RunClient(const TestFamily& family, Traffic traffic, ResultsList& results,
                                const TestStopwatch& stopwatch, std::int32_t client_number) {
  tcp::socket stream = co_await Connect();
  const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(BufferSize));
  const std::string client_name =
      std::string(family.client_name_prefix) + std::to_string(client_number);
  co_await Authenticate(stream);

  const RequestLines requests(family.key_prefix, client_number);
  const ClientContext context{stream, std::span<char>(buffer.get(), BufferSize), requests,
                              client_name};
  const std::int32_t total_responses = co_await traffic(context);

  results.Append(ClientResult{OperationsPerSecond(CommandCount, stopwatch.ElapsedMilliseconds()),
                              client_number, total_responses});
  asio::error_code ignored;
  stream.close(ignored);
}

// Collects the ends of a test's clients. Every member is used only on
// `strand_`, so the last client's end and the driver's wait cannot race.
class ClientEnds : public std::enable_shared_from_this<ClientEnds> {
 public:
  ClientEnds(const asio::any_io_executor& executor, std::int32_t clients)
      : strand_(asio::make_strand(executor)),
        timer_(strand_, asio::steady_timer::time_point::max()),
        running_(clients),
        errors_(static_cast<std::size_t>(clients)) {}

  // Records the end of client `index`, from any thread.
  void Record(std::int32_t index, std::exception_ptr error) {
    asio::post(strand_, [self = shared_from_this(), index, error] {
      self->errors_[static_cast<std::size_t>(index)] = error;
      if (--self->running_ == 0) self->timer_.cancel();
    });
  }

  // Completes once every client has ended, with the error of the first failed
  // client in launch order, if any.
  asio::awaitable<std::exception_ptr> WaitForAll() {
    co_return co_await asio::co_spawn(strand_, WaitOnStrand(shared_from_this()),
                                      asio::use_awaitable);
  }

 private:
  static asio::awaitable<std::exception_ptr> WaitOnStrand(std::shared_ptr<ClientEnds> self) {
    while (self->running_ > 0) {
      co_await self->timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    for (const std::exception_ptr& error : self->errors_) {
      if (error) co_return error;
    }
    co_return nullptr;
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::int32_t running_;
  std::vector<std::exception_ptr> errors_;
};

using ClientRoutine = asio::awaitable<void> (*)(ResultsList&, const TestStopwatch&, std::int32_t);

// The driver the three tests share.
asio::awaitable<void> RunTestFamily(const TestFamily& family, ClientRoutine client_routine,
                                    ClientPool& pool) {
  platform::WriteLine(family.title);
  const TestStopwatch stopwatch;
  ResultsList results;

  const auto executor = co_await asio::this_coro::executor;
  const std::int32_t clients = std::max(ClientCount, 0);
  const auto ends = std::make_shared<ClientEnds>(executor, clients);
  for (std::int32_t index = 0; index < clients; ++index) {
    asio::co_spawn(pool.Next(), client_routine(results, stopwatch, index),
                   [ends, index](std::exception_ptr error) { ends->Record(index, error); });
  }
  if (const std::exception_ptr error = co_await ends->WaitForAll()) {
    std::rethrow_exception(error);
  }
  PrintReport(family.client_name_prefix, family.summary_heading, results.Take());
}

}  // namespace

asio::awaitable<void> RunSequentialClient(ResultsList& results, const TestStopwatch& stopwatch,
                                          std::int32_t client_number) {
  co_await RunClient(kSequentialFamily, SequentialTraffic, results, stopwatch, client_number);
}

asio::awaitable<void> RunPipelinedClient(ResultsList& results, const TestStopwatch& stopwatch,
                                         std::int32_t client_number) {
  co_await RunClient(kPipelinedFamily, PipelinedTraffic, results, stopwatch, client_number);
}

asio::awaitable<void> RunBatchedClient(ResultsList& results, const TestStopwatch& stopwatch,
                                       std::int32_t client_number) {
  co_await RunClient(kBatchedFamily, BatchedTraffic, results, stopwatch, client_number);
}

asio::awaitable<void> RunSequentialTest(ClientPool& pool) {
  co_await RunTestFamily(kSequentialFamily, RunSequentialClient, pool);
}

asio::awaitable<void> RunPipelinedTest(ClientPool& pool) {
  co_await RunTestFamily(kPipelinedFamily, RunPipelinedClient, pool);
}

asio::awaitable<void> RunBatchedTest(ClientPool& pool) {
  co_await RunTestFamily(kBatchedFamily, RunBatchedClient, pool);
}

}  // namespace PipelineTest
