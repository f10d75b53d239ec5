#include "server/batch_executor.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/processor_count.h"
#include "server/batch_replies.h"
#include "server/command_class.h"
#include "server/dispatcher.h"
#include "server/fan_out.h"
#include "server/key_prefetch.h"
#include "server/poller_work.h"
#include "server/server_runtime.h"

namespace Pelorin {
namespace {

// How long the connection threads may spend on one batch (or group). Each of them also serves
// other connections; chunks claimed later run on the long-command pool instead, so that a large
// batch of middling lines holds no connection thread for long.
constexpr std::chrono::microseconds kPollerShareOfBatch{2000};

// A run of fewer chunks than this stays on the calling connection thread: a helper woken for it
// would come when it is nearly done, since a wake-up takes about as long as a hundred lines.
constexpr std::size_t kMinChunksToShare = 8;

// A worker reports the bytes of small replies to the batch's shared tally once they add up to
// this many (or at the end of its chunk), so that short lines do not all contend for one
// counter; a reply of this size or more is reported at once. A batch therefore holds at most
// this many bytes per thread beyond its limit, besides the replies being made.
constexpr std::int64_t kReplyTallyBytes = 64 * 1024;

// Helpers for a batch of the server pool: only threads that are idle at this moment, so that a
// batch never queues behind another thread's connections nor wakes a thread that has its own
// work; when all are busy the connection's own thread runs the whole batch.
class IdleThreadsOf {
 public:
  IdleThreadsOf(ServerRuntime& runtime, const asio::io_context& home)
      : runtime_(&runtime), home_(&home) {}

  class Helper {
   public:
    explicit Helper(ServerRuntime::ClaimedThread thread) : thread_(thread) {}
    asio::io_context::executor_type executor() const { return thread_.context->get_executor(); }
    void Release() { thread_.load->fetch_sub(1, std::memory_order_relaxed); }

   private:
    ServerRuntime::ClaimedThread thread_;
  };

  std::optional<Helper> Claim() const {
    if (auto thread = runtime_->ClaimIdleThread(*home_)) return Helper(*thread);
    return std::nullopt;
  }

 private:
  ServerRuntime* runtime_;
  const asio::io_context* home_;
};

// Helpers for a batch moved to the pool of long commands: its threads serve no connection.
class ThreadsOfPool {
 public:
  explicit ThreadsOfPool(asio::thread_pool& pool) : pool_(&pool) {}

  class Helper {
   public:
    explicit Helper(asio::thread_pool& pool) : pool_(&pool) {}
    asio::thread_pool::executor_type executor() const { return pool_->get_executor(); }
    void Release() {}

   private:
    asio::thread_pool* pool_;
  };

  std::optional<Helper> Claim() const { return Helper(*pool_); }

 private:
  asio::thread_pool* pool_;
};

// The first failure of a chunk, with the line that raised it.
struct LineFailure {
  std::size_t line = 0;
  std::exception_ptr error;
};

// Runs `lines` in chunks: the calling thread claims chunks at once, and at most
// `parallelism - 1` helpers from `helpers` join; `replies` receives the reply to each line. A
// reply is kept only while the replies of the batch, counted in `budget`, stay within its limit;
// every line runs either way, and the caller fails the batch once all have run. `failures`
// receives the first failure of each chunk. With `left_poller` given the threads are connection
// threads: each line runs in a PollerLineScope, and a line that must leave them, or that is
// claimed once their share of the batch is spent, is marked there (with no reply) instead.
template <typename Helpers>
asio::awaitable<void> RunLinesInChunks(Helpers helpers, std::size_t parallelism,
                                       std::span<const std::string_view> lines,
                                       const std::string& client_id, BatchReplies& replies,
                                       ReplyBudget& budget, std::vector<LineFailure>& failures,
                                       std::span<char> left_poller = {}) {
  const std::size_t count = lines.size();
  const std::size_t chunks = replies.Chunks();
  failures.assign(chunks, LineFailure{});
  const bool on_poller = !left_poller.empty();
  const auto share_ends = std::chrono::steady_clock::now() + kPollerShareOfBatch;
  auto run_chunk = [&](std::size_t chunk) {
    const std::size_t begin = chunk * kLinesPerChunk;
    const std::size_t end = std::min(count, begin + kLinesPerChunk);
    if (on_poller && chunk > 0 && std::chrono::steady_clock::now() > share_ends) {
      std::fill(left_poller.begin() + begin, left_poller.begin() + end, 1);
      return;
    }
    std::optional<PollerLineScope> scope;
    if (on_poller) scope.emplace();
    PrefetchKeysOfLines(lines.subspan(begin, end - begin));
    std::int64_t untallied = 0;
    for (std::size_t i = begin; i < end; ++i) {
      std::string reply;
      try {
        reply = ProcessCommand(lines[i], client_id);
        untallied += static_cast<std::int64_t>(reply.size());
        if (untallied >= kReplyTallyBytes) {
          budget.Add(untallied);
          untallied = 0;
        }
        // Once the batch has failed no reply of it is sent: this one is dropped here rather
        // than held until every line has run.
        if (budget.Exceeded()) reply.clear();
      } catch (const LineMustLeavePoller&) {
        left_poller[i] = 1;  // raised only inside the scope, so only on connection threads
      } catch (...) {
        if (!failures[chunk].error) failures[chunk] = {i, std::current_exception()};
      }
      replies.Set(i, std::move(reply));
    }
    budget.Add(untallied);
  };
  co_await RunAllAtOnce(helpers, chunks, parallelism, run_chunk);
}

// Rethrows the failure of the first line, in request order, that failed.
void RethrowFirstFailure(const std::vector<LineFailure>& failures) {
  const LineFailure* first = nullptr;
  for (const LineFailure& failure : failures) {
    if (failure.error && (first == nullptr || failure.line < first->line)) first = &failure;
  }
  if (first != nullptr) std::rethrow_exception(first->error);
}

// Commands that may run for a long time (command_class.h) run on a pool of their own, and the
// connection awaits them there: a connection's thread also serves the other connections of its
// context.
//
// Created on first use and never destroyed: the process ends with std::_Exit. Its threads may
// wait for locks and run long lines; they serve no connection.
asio::thread_pool& LongCommandPool() {
  static asio::thread_pool* pool = new asio::thread_pool(platform::UsableProcessorCount());
  return *pool;
}

// Runs `lines` on the long-command pool; the awaiting coroutine resumes on its own executor.
asio::awaitable<void> RunOnLongCommandPool(std::span<const std::string_view> lines,
                                           const std::string& client_id, BatchReplies& replies,
                                           ReplyBudget& budget,
                                           std::vector<LineFailure>& failures) {
  asio::thread_pool& pool = LongCommandPool();
  co_await asio::co_spawn(pool,
                          RunLinesInChunks(ThreadsOfPool(pool), platform::UsableProcessorCount(),
                                           lines, client_id, replies, budget, failures),
                          asio::use_awaitable);
}

// Runs `lines` on the connection threads (the calling one, and those idle at this moment);
// the lines that could not run there run again, from their start, on the long-command pool,
// where they may wait: they had changed nothing. Fails, once every line has run, with the
// error of the first line (in request order) that failed.
asio::awaitable<void> RunOnConnectionThreads(ServerRuntime& runtime,
                                             const asio::io_context& current,
                                             std::span<const std::string_view> lines,
                                             const std::string& client_id, BatchReplies& replies,
                                             ReplyBudget& budget) {
  std::vector<char> left_poller(lines.size(), 0);
  std::vector<LineFailure> failures;
  const std::size_t parallelism = replies.Chunks() >= kMinChunksToShare ? runtime.Size() : 1;
  co_await RunLinesInChunks(IdleThreadsOf(runtime, current), parallelism, lines, client_id, replies,
                            budget, failures, left_poller);
  std::vector<std::string_view> again;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (left_poller[i] == 0) continue;
    again.push_back(lines[i]);
    where.push_back(i);
  }
  if (!again.empty()) {
    BatchReplies again_replies(again.size());
    std::vector<LineFailure> again_failures;
    co_await RunOnLongCommandPool(again, client_id, again_replies, budget, again_failures);
    for (std::size_t j = 0; j < where.size(); ++j) replies.Place(where[j], again_replies.Take(j));
    for (const LineFailure& failure : again_failures) {
      if (failure.error) failures.push_back({where[failure.line], failure.error});
    }
  }
  RethrowFirstFailure(failures);
}

// Runs one line on the long-command pool and returns its reply.
asio::awaitable<std::string> RunLineOnLongCommandPool(std::string_view line,
                                                      const std::string& client_id) {
  std::string reply;
  co_await asio::co_spawn(
      LongCommandPool(),
      [&]() -> asio::awaitable<void> {
        reply = ProcessCommand(line, client_id);
        co_return;
      },
      asio::use_awaitable);
  co_return reply;
}

// Queues `reply` on `stream`; one reply alone past the limit fails as a batch of it would.
void QueueSingleReply(const std::string& reply, ReplyStream& stream, std::int64_t reply_limit) {
  if (static_cast<std::int64_t>(reply.size()) > reply_limit) {
    ReplyBudget budget(reply_limit);
    budget.Add(static_cast<std::int64_t>(reply.size()));
    budget.ThrowIfExceeded();
  }
  stream.Append(reply);
}

// The normal case outside pipeline mode: the line runs right here on the connection's own
// thread, since a hand-off would cost more than the command, and its reply is gathered with
// the others of the same read.
// `long_running`: the line's class says it must not run here.
bool RunOneLineOnPoller(const std::string& client_id, std::string_view line, bool long_running,
                        ReplyStream& stream, std::int64_t reply_limit) {
  if (long_running) return false;
  std::string reply;
  {
    const PollerLineScope on_poller;
    try {
      reply = ProcessCommand(line, client_id);
    } catch (const LineMustLeavePoller&) {
      return false;  // It changed nothing: it runs again, from its start, where it may wait.
    }
  }
  QueueSingleReply(reply, stream, reply_limit);
  return true;
}

asio::awaitable<void> RunOneLineOffPoller(const std::string& client_id, std::string_view line,
                                          ReplyStream& stream, std::int64_t reply_limit) {
  // The replies gathered so far are complete: they leave now rather than wait for this line.
  co_await stream.Flush();
  QueueSingleReply(co_await RunLineOnLongCommandPool(line, client_id), stream, reply_limit);
}

}  // namespace

void ReplyBudget::ThrowIfExceeded() const {
  if (Exceeded()) {
    throw std::overflow_error("the replies of the batch exceed " + std::to_string(limit_) +
                              " bytes");
  }
}

asio::awaitable<void> RunBatchLines(ServerRuntime& runtime, asio::io_context& current,
                                    const std::vector<std::string>& lines,
                                    const std::string& client_id, std::string& replies,
                                    ReplyBudget& budget) {
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  BatchReplies batch_replies(views.size());
  co_await RunOnConnectionThreads(runtime, current, views, client_id, batch_replies, budget);
  replies.clear();
  replies.reserve(batch_replies.Bytes());
  batch_replies.Drain([&replies](std::string_view piece) { replies.append(piece); });
}

namespace {

// Runs `lines` at once. `any_long`: one of them may run long (its class says so).
asio::awaitable<void> RunLines(ReplyStream& stream, std::span<const std::string_view> lines,
                               bool any_long, const std::string& client_id, BatchReplies& replies,
                               ReplyBudget& budget) {
  if (any_long) {
    // The whole batch moves, so that none of its chunks lands on a connection thread. What is
    // already answered leaves first rather than waiting for the long line.
    co_await stream.Flush();
    std::vector<LineFailure> failures;
    co_await RunOnLongCommandPool(lines, client_id, replies, budget, failures);
    RethrowFirstFailure(failures);
    co_return;
  }
  co_await RunOnConnectionThreads(ServerRuntime::Instance(), stream.ConnectionContext(), lines,
                                  client_id, replies, budget);
}

// Queues the replies of `runs` on `stream` back to back, in that order; their total is known
// to fit. Each run's replies are let go once copied, so a large batch is not held twice over.
void QueueReplies(std::span<BatchReplies> runs, ReplyStream& stream) {
  std::size_t total = 0;
  for (const BatchReplies& run : runs) total += run.Bytes();
  stream.Reserve(total);
  for (BatchReplies& run : runs) {
    run.Drain([&stream](std::string_view piece) { stream.Append(piece); });
  }
}

std::string CountLine(std::string_view head, std::size_t count, std::string_view middle,
                      const std::string& client_id) {
  std::string line(head);
  line.append(std::to_string(count));
  line.append(middle);
  line.append(client_id);
  return line;
}

asio::awaitable<void> RunOrdinaryBatch(const std::string& client_id, const LineQueue& batch,
                                       ReplyStream& stream, ReplyBudget& budget) {
  std::vector<std::string_view> lines(batch.size());
  bool any_long = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    lines[i] = batch.Line(i);
    any_long = any_long || batch.Class(i).long_running;
  }
  BatchReplies replies(lines.size());
  co_await RunLines(stream, lines, any_long, client_id, replies, budget);
  budget.ThrowIfExceeded();
  QueueReplies(std::span<BatchReplies>(&replies, 1), stream);
  co_await stream.Flush();
  platform::WriteLine(
      CountLine("Processed batch of ", lines.size(), " commands for client ", client_id));
}

asio::awaitable<void> RunGroupedBatch(const std::string& client_id, const LineQueue& batch,
                                      ReplyStream& stream, ReplyBudget& budget) {
  // The lines sorted by group, stably: group g holds order[starts[g], starts[g+1]).
  std::array<std::size_t, kCommandKindCount + 1> starts{};
  std::array<bool, kCommandKindCount> any_long{};
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const CommandClass& command = batch.Class(i);
    const auto group = static_cast<std::size_t>(command.kind);
    ++starts[group + 1];
    any_long[group] = any_long[group] || command.long_running;
  }
  for (std::size_t group = 1; group < starts.size(); ++group) starts[group] += starts[group - 1];
  std::vector<std::string_view> order(batch.size());
  std::array<std::size_t, kCommandKindCount> next{};
  std::copy(starts.begin(), starts.end() - 1, next.begin());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    order[next[static_cast<std::size_t>(batch.Class(i).kind)]++] = batch.Line(i);
  }

  // Each group's replies are kept apart, so they are in reply order when all ran.
  std::vector<BatchReplies> replies;
  replies.reserve(kCommandKindCount);
  const std::span<const std::string_view> all_lines(order);
  for (std::size_t group = 0; group < kCommandKindCount; ++group) {
    const std::size_t begin = starts[group];
    const std::size_t size = starts[group + 1] - begin;
    if (size == 0) continue;
    // Every line of a group has finished before the next group starts. A group after the
    // replies passed the limit still runs, as every line of a failing batch does; its replies
    // are dropped as they are made, and those kept before are let go.
    replies.emplace_back(size);
    co_await RunLines(stream, all_lines.subspan(begin, size), any_long[group], client_id,
                      replies.back(), budget);
    if (budget.Exceeded()) {
      for (BatchReplies& run : replies) run.Release();
    }
    std::string middle = " ";
    middle.append(CommandKindName(static_cast<CommandKind>(group)));
    middle.append(" commands for client ");
    platform::WriteLine(CountLine("Processed ", size, middle, client_id));
  }
  budget.ThrowIfExceeded();
  QueueReplies(replies, stream);
  co_await stream.Flush();
  platform::WriteLine(CountLine("Processed grouped pipeline batch of ", batch.size(),
                                " commands for client ", client_id));
}

}  // namespace

std::string_view GetCommandType(std::string_view line) {
  return CommandKindName(ClassifyCommandLine(line).kind);
}

bool RunSingleLineOnPoller(const std::string& client_id, std::string_view line,
                           ReplyStream& stream) {
  return RunOneLineOnPoller(client_id, line, IsLongCommand(line), stream, kMaxBatchReplyBytes);
}

asio::awaitable<void> RunSingleLineOffPoller(const std::string& client_id, std::string_view line,
                                             ReplyStream& stream) {
  co_await RunOneLineOffPoller(client_id, line, stream, kMaxBatchReplyBytes);
}

asio::awaitable<void> ProcessCommandBatch(const std::string& client_id, ClientQueue& queue,
                                          ReplyStream& stream,
                                          const ClientFlagMap::Flag* pipeline_mode,
                                          std::int64_t reply_limit) {
  if (queue.empty()) co_return;
  ReplyBudget budget(reply_limit);
  const std::size_t count = std::min(queue.size(), static_cast<std::size_t>(MaxBatchSize));
  // Read once: a PIPELINE or EXEC inside this batch changes neither its form nor its log.
  const bool grouped = pipeline_mode != nullptr
                           ? pipeline_mode->load(std::memory_order_acquire)
                           : PipelineModeClients().Find(client_id).value_or(false);

  LineQueue batch = queue.TakeFront(count);
  if (!grouped && count == 1) {
    const std::string_view line = batch.Line(0);
    if (!RunOneLineOnPoller(client_id, line, batch.Class(0).long_running, stream, reply_limit)) {
      co_await RunOneLineOffPoller(client_id, line, stream, reply_limit);
    }
    if (stream.NeedsFlush()) co_await stream.Flush();
  } else if (grouped) {
    co_await RunGroupedBatch(client_id, batch, stream, budget);
  } else {
    co_await RunOrdinaryBatch(client_id, batch, stream, budget);
  }
  queue.Recycle(std::move(batch));
}

}  // namespace Pelorin
