#include "server/connection.h"

#include <algorithm>
#include <array>
#include <asio/basic_waitable_timer.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/console.h"
#include "server/batch_executor.h"
#include "server/client_id.h"
#include "server/command_class.h"
#include "server/command_words.h"
#include "server/connection_registry.h"
#include "server/key_prefetch.h"
#include "server/keyspace.h"
#include "server/line_framing.h"
#include "server/replies.h"
#include "server/server_runtime.h"
#include "server/settings.h"

namespace Pelorin {
namespace {

using Clock = std::chrono::steady_clock;
using WatchdogTimer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, PoolStrand>;

// How long a connection asked to stop may go on sending the replies of its last lines before
// its socket is closed under it: a peer that does not read must not hold up the server's stop.
constexpr auto kStopGrace = std::chrono::seconds(5);

class LineTooLongError : public std::runtime_error {
 public:
  LineTooLongError()
      : std::runtime_error("line too long: more than " + std::to_string(kMaxHeldBackLineBytes) +
                           " bytes without a line end") {}
};

// What the connection loop shares with its inactivity watchdog. Both run on the connection's
// strand, so none of it needs a lock; the watchdog's pending wait keeps it alive.
//
// The watchdog costs nothing per read: it sleeps until the inactivity deadline as of the last
// data, and only when it wakes does it check whether data came since and, if so, sleep again.
struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  explicit ConnectionState(ConnectionSocket client)
      : socket(std::move(client)),
        watchdog(socket.get_executor()),
        stop_grace(socket.get_executor()),
        limit(std::chrono::seconds(ConnectionTimeoutSeconds)),
        last_activity(Clock::now()) {}

  bool Idle(Clock::time_point now) const { return now - last_activity > limit; }

  void ArmWatchdog() {
    if (watchdog_armed || closed) return;
    watchdog_armed = true;
    watchdog.expires_at(last_activity + limit);
    watchdog.async_wait([self = shared_from_this()](std::error_code error) {
      self->watchdog_armed = false;
      if (error || self->closed || !self->reading) return;
      if (self->Idle(Clock::now())) {
        self->timed_out = true;
        std::error_code ignored;
        self->socket.cancel(ignored);  // Ends the pending read.
        return;
      }
      self->ArmWatchdog();
    });
  }

  // The server is stopping. Set from the stopping thread at once, so that the loop, which may
  // be busy on the strand with the lines of a read, starts no further line.
  void MarkStopRequested() { stop_requested.store(true, std::memory_order_release); }
  bool StopRequested() const { return stop_requested.load(std::memory_order_acquire); }

  // On the strand, after MarkStopRequested: a pending read is ended at once; a batch or a send
  // under way goes on, for at most kStopGrace.
  void RequestStop() {
    if (closed || stop_handled) return;
    stop_handled = true;
    std::error_code ignored;
    if (reading) socket.cancel(ignored);
    stop_grace.expires_after(kStopGrace);
    stop_grace.async_wait([self = shared_from_this()](std::error_code error) {
      if (error || self->closed) return;
      std::error_code ignored;
      self->socket.close(ignored);  // Every pending and later send fails at once.
    });
  }

  void Close() {
    closed = true;
    std::error_code ignored;
    watchdog.cancel();
    stop_grace.cancel();
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
  }

  ConnectionSocket socket;
  WatchdogTimer watchdog;
  WatchdogTimer stop_grace;
  const Clock::duration limit;
  Clock::time_point last_activity;
  bool reading = false;
  bool watchdog_armed = false;
  bool timed_out = false;
  bool closed = false;
  bool stop_handled = false;
  std::atomic<bool> stop_requested{false};  // The one member touched off the strand.
};

enum class ControlLine { kNone, kQuit, kPipeline, kExec };

ControlLine ClassifyControlLine(std::string_view trimmed) {
  // Every line passes here: most are settled by their length alone.
  if (trimmed.size() != 4 && trimmed.size() != 8) return ControlLine::kNone;
  if (EqualsIgnoreCase(trimmed, "quit")) return ControlLine::kQuit;
  if (EqualsIgnoreCase(trimmed, "pipeline")) return ControlLine::kPipeline;
  if (EqualsIgnoreCase(trimmed, "exec")) return ControlLine::kExec;
  return ControlLine::kNone;
}

bool IsConnectionDrop(const std::error_code& error) {
  return error == asio::error::connection_reset || error == asio::error::connection_aborted;
}

std::string ClientIdOf(const ConnectionSocket& socket) {
  std::error_code error;
  const asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(error);
  if (error) return NewGuidText();
  return EndpointText(endpoint);
}

// Raises the load of the connection's thread while it handles what one read brought, so that
// batches of other connections do not hand that thread work meanwhile (see ServerRuntime).
class BusyWhileHandling {
 public:
  explicit BusyWhileHandling(std::atomic<int>* load) : load_(load) {
    if (load_ != nullptr) load_->fetch_add(1, std::memory_order_relaxed);
  }
  ~BusyWhileHandling() {
    if (load_ != nullptr) load_->fetch_sub(1, std::memory_order_relaxed);
  }
  BusyWhileHandling(const BusyWhileHandling&) = delete;
  BusyWhileHandling& operator=(const BusyWhileHandling&) = delete;

 private:
  std::atomic<int>* load_;
};

// Reads what the peer has sent into `buffer`.
//
// With `wait_first` the read first waits for the socket to become readable and then reads
// once. After a short read the peer has usually sent everything it had and waits for the
// replies, so a read tried at once would only fail and cost a system call before the wait.
// This is sound only while no poll of the socket can have reported (and so used up) new data
// since the last read; the caller says when that holds. A readiness report for bytes already
// read ends in a read that would block, and the wait begins again.
asio::awaitable<std::tuple<std::error_code, std::size_t>> ReadFromPeer(ConnectionSocket& socket,
                                                                       asio::mutable_buffer buffer,
                                                                       bool wait_first) {
  if (wait_first) {
    while (true) {
      auto [wait_error] = co_await socket.async_wait(
          asio::socket_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      if (wait_error) co_return std::tuple<std::error_code, std::size_t>{wait_error, 0};
      std::error_code error;
      const std::size_t received = socket.read_some(buffer, error);
      if (error == asio::error::would_block || error == asio::error::try_again ||
          error == asio::error::interrupted) {
        continue;
      }
      co_return std::tuple<std::error_code, std::size_t>{error, received};
    }
  }
  co_return co_await socket.async_read_some(buffer,
                                            asio::experimental::as_tuple(asio::use_awaitable));
}

// Why the loop ended, when it was not an error.
enum class Ending { kQuit, kTimedOut, kPeerClosed, kStopped };

// Reads, frames and handles lines until the connection ends. Errors propagate.
asio::awaitable<Ending> ServeConnection(ConnectionState& connection, const std::string& client_id,
                                        ReplyStream& stream) {
  // Left unfilled: only the pages that reads touch become resident, so an idle connection
  // costs a page of it, not the whole buffer.
  const std::size_t buffer_size = static_cast<std::size_t>(BufferSize);
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  ClientQueue queue;
  PipelineModeClients().Set(client_id, false);
  // The map owns the flag; this handle lets every line read it without a lookup.
  const std::shared_ptr<const ClientFlagMap::Flag> pipeline_mode =
      PipelineModeClients().Handle(client_id);

  std::atomic<int>* const load = ServerRuntime::Instance().LoadOf(stream.ConnectionContext());
  // A context of the server pool is run by one thread, which polls its sockets only between
  // handlers; so if that thread finished no handler since a short read, no poll has seen data
  // that came after it, and the next read may wait for readiness first. A context run by
  // several threads polls while this loop runs, so there every read is tried at once.
  //
  // Waiting first saves a read that would fail only when the peer waits for the replies before
  // it sends more: a read that brought one line. A peer that had several lines in flight has
  // usually sent more by the time their replies are out, and the read tried at once takes it
  // without a wait (which costs a system call of its own to arm).
  const bool single_threaded_context = load != nullptr;
  std::uint64_t handlers_at_read = 0;
  bool last_read_short = false;
  std::size_t lines_of_last_read = 0;

  LineFramer framer;
  std::string_view line;
  while (true) {
    if (connection.StopRequested()) co_return Ending::kStopped;
    // Time spent running the lines of the previous read counts as inactivity.
    if (connection.Idle(Clock::now())) co_return Ending::kTimedOut;

    // The read waits for the socket to become readable (no polling); the watchdog ends the
    // wait at the inactivity deadline.
    connection.reading = true;
    connection.timed_out = false;
    connection.ArmWatchdog();
    const bool wait_first = last_read_short && lines_of_last_read <= 1 &&
                            handlers_at_read == ServerRuntime::HandlersFinishedOnThisThread();
    lines_of_last_read = 0;
    auto [error, received] = co_await ReadFromPeer(
        connection.socket, asio::buffer(buffer.get(), buffer_size), wait_first);
    connection.reading = false;
    if (error) {
      if (connection.StopRequested()) co_return Ending::kStopped;
      if (error == asio::error::eof) co_return Ending::kPeerClosed;
      if (error == asio::error::operation_aborted && connection.timed_out) {
        co_return Ending::kTimedOut;
      }
      // A peer that resets while the loop waits for input has dropped the connection.
      if (IsConnectionDrop(error)) throw std::system_error(error);
      throw ConnectionIoError("Read from the connection failed: " + error.message(), error);
    }
    if (received == 0) co_return Ending::kPeerClosed;
    connection.last_activity = Clock::now();
    const BusyWhileHandling busy(load);
    last_read_short = single_threaded_context && received < buffer_size;
    handlers_at_read = ServerRuntime::HandlersFinishedOnThisThread();

    framer.Feed(std::string_view(buffer.get(), received));
    // Lines ahead whose keys are hinted already (see key_prefetch.h). The hints run a run
    // ahead of the lines, so that a line's fetches have had the lines before it to arrive;
    // lines queued in pipeline mode are hinted when their batch runs.
    std::size_t hinted = 0;
    bool every_line_seen = false;  // No complete line of this read lies beyond the hinted ones.
    while (true) {
      if (hinted <= kStringPrefetchRun / 2 && !every_line_seen &&
          !pipeline_mode->load(std::memory_order_relaxed)) {
        std::array<std::string_view, 2 * kStringPrefetchRun> ahead;
        const std::size_t seen = framer.PeekLines(ahead);
        // A line alone has nothing to overlap its fetches with: no hint.
        if (seen > hinted && seen > 1) {
          const std::size_t more = std::min(seen - hinted, kStringPrefetchRun);
          PrefetchKeysOfLines(std::span<const std::string_view>(ahead.data() + hinted, more));
          hinted += more;
        }
        every_line_seen = seen < ahead.size() && hinted >= seen;
      }
      if (!framer.NextLine(line)) break;
      ++lines_of_last_read;
      if (hinted > 0) --hinted;
      // The lines of this read not yet begun are dropped unanswered, like queued ones; the
      // replies of those that ran go out (the stop's grace bounds the wait).
      if (connection.StopRequested()) {
        co_await stream.Flush();
        co_return Ending::kStopped;
      }
      const std::string_view trimmed = TrimLine(line);
      if (trimmed.empty()) continue;
      switch (ClassifyControlLine(trimmed)) {
        case ControlLine::kQuit:
          co_await ProcessCommandBatch(client_id, queue, stream, pipeline_mode.get());
          stream.Append(kOkReply);
          co_await stream.Flush();
          platform::WriteLine("Client " + client_id + " requested to quit");
          co_return Ending::kQuit;  // The rest of this read is never handled.
        case ControlLine::kPipeline:
          PipelineModeClients().Set(client_id, true);
          stream.Append(kOkReply);
          co_await stream.Flush();
          platform::WriteLine("Client " + client_id + " entered pipeline mode");
          continue;
        case ControlLine::kExec:
          PipelineModeClients().Set(client_id, false);
          co_await ProcessCommandBatch(client_id, queue, stream, pipeline_mode.get());
          stream.Append(kOkReply);
          co_await stream.Flush();
          platform::WriteLine("Client " + client_id + " executed pipeline");
          continue;
        case ControlLine::kNone:
          break;
      }
      if (queue.empty() && !pipeline_mode->load(std::memory_order_acquire)) {
        // Outside pipeline mode every line is a batch of its own: it runs at once, without
        // being queued or copied.
        if (!RunSingleLineOnPoller(client_id, line, stream)) {
          co_await RunSingleLineOffPoller(client_id, line, stream);
        }
        if (stream.NeedsFlush()) co_await stream.Flush();
        continue;
      }
      queue.push_back(line);
      if (queue.size() >= static_cast<std::size_t>(MaxBatchSize) || queue.BackClass().runs_queue ||
          !pipeline_mode->load(std::memory_order_acquire)) {
        co_await ProcessCommandBatch(client_id, queue, stream, pipeline_mode.get());
      }
    }
    // Everything the lines of this read produced leaves now, before the loop waits again.
    co_await stream.Flush();
    if (framer.HeldBackLineTooLong()) throw LineTooLongError();
  }
}

}  // namespace

bool IsNonPipelineCommand(std::string_view line) { return ClassifyCommandLine(line).runs_queue; }

asio::awaitable<void> HandleClientAsync(ConnectionSocket client, ConnectionRegistry& registry) {
  const std::string client_id = ClientIdOf(client);
  auto connection = std::make_shared<ConnectionState>(std::move(client));
  ReplyStream stream(connection->socket);
  // Held until the connection has closed, so that the server's stop waits for it.
  const ConnectionRegistry::Registration registration =
      registry.Register([weak = std::weak_ptr<ConnectionState>(connection),
                         strand = connection->socket.get_executor()] {
        const std::shared_ptr<ConnectionState> state = weak.lock();
        if (!state) return;
        state->MarkStopRequested();
        asio::post(strand, [state] { state->RequestStop(); });
      });

  std::string error_line;
  bool send_failed = false;
  try {
    // A connection that arrives while the server stops runs nothing.
    switch (registration ? co_await ServeConnection(*connection, client_id, stream)
                         : Ending::kStopped) {
      case Ending::kTimedOut:
        platform::WriteLine("Client " + client_id + " connection timed out due to inactivity");
        break;
      case Ending::kQuit:
      case Ending::kPeerClosed:
      case Ending::kStopped:
        break;
    }
  } catch (const ConnectionIoError& error) {
    // A send that the server's stop cut short is no error of the connection.
    if (!connection->StopRequested()) {
      error_line = "Error handling client " + client_id + ": " + error.what();
    }
    send_failed = true;
  } catch (const std::system_error& error) {
    error_line = IsConnectionDrop(error.code())
                     ? "Client " + client_id + " disconnected unexpectedly"
                     : "Error handling client " + client_id + ": " + error.what();
  } catch (const std::exception& error) {
    error_line = "Error handling client " + client_id + ": " + error.what();
  } catch (...) {
    error_line = "Error handling client " + client_id + ": unknown error";
  }
  // Replies of earlier lines that are still gathered were complete before the error; they go
  // out before the connection closes, as they would have without gathering, as far as the
  // socket takes them now: a peer that does not read must not hold the clean-up.
  if (!error_line.empty() && !send_failed) stream.SendWhatFits();

  connection->Close();
  if (!error_line.empty()) platform::WriteLine(error_line);
  PipelineModeClients().Remove(client_id);
  AuthenticatedClients().Remove(client_id);
  platform::WriteLine("Client " + client_id + " disconnected.");
}

}  // namespace Pelorin
