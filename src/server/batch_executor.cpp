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
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/processor_count.h"
#include "server/command_words.h"
#include "server/dispatcher.h"
#include "server/fan_out.h"
#include "server/poller_work.h"
#include "server/server_runtime.h"

namespace Pelorin {
namespace {

// Lines are handed out in chunks of this many: a claim costs one atomic increment, and small
// chunks let every thread that joins find work.
constexpr std::size_t kLinesPerChunk = 16;

// How long the connection threads may spend on one batch (or group). Each of them also serves
// other connections; chunks claimed later run on the long-command pool instead, so that a large
// batch of middling lines holds no connection thread for long.
constexpr std::chrono::microseconds kPollerShareOfBatch{2000};

// Runs `lines` in chunks: the calling thread claims chunks at once, and helper k joins on the
// executor `executor_for(k)` names, at most `parallelism - 1` of them. `failures[i]` receives
// what line i raised. With `left_poller` given the threads are connection threads: each line
// runs in a PollerLineScope, and a line that must leave them, or that is claimed once their
// share of the batch is spent, is marked there (with no reply) instead.
template <typename ExecutorFor>
asio::awaitable<void> RunLinesInChunks(ExecutorFor executor_for, std::size_t parallelism,
                                       const std::vector<std::string>& lines,
                                       const std::string& client_id,
                                       std::vector<std::string>& replies,
                                       std::vector<std::exception_ptr>& failures,
                                       std::vector<char>* left_poller) {
  const std::size_t count = lines.size();
  replies.assign(count, std::string());
  failures.assign(count, nullptr);
  const std::size_t chunks = (count + kLinesPerChunk - 1) / kLinesPerChunk;
  const auto share_ends = std::chrono::steady_clock::now() + kPollerShareOfBatch;
  auto run_chunk = [&](std::size_t chunk) {
    const std::size_t begin = chunk * kLinesPerChunk;
    const std::size_t end = std::min(count, begin + kLinesPerChunk);
    if (left_poller == nullptr) {
      for (std::size_t i = begin; i < end; ++i) {
        try {
          replies[i] = ProcessCommand(lines[i], client_id);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      }
      return;
    }
    if (chunk > 0 && std::chrono::steady_clock::now() > share_ends) {
      std::fill(left_poller->begin() + begin, left_poller->begin() + end, 1);
      return;
    }
    const PollerLineScope on_poller;
    for (std::size_t i = begin; i < end; ++i) {
      try {
        replies[i] = ProcessCommand(lines[i], client_id);
      } catch (const LineMustLeavePoller&) {
        (*left_poller)[i] = 1;
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  co_await RunAllAtOnce(executor_for, chunks, parallelism, run_chunk);
}

void RethrowFirstFailure(const std::vector<std::exception_ptr>& failures) {
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Commands that may run for a long time: a SAVE writes the whole keyspace, a KEYS walks every
// key. A connection's thread also serves the other connections of its context, so these run on
// a pool of their own and the connection awaits them there.
bool IsLongCommand(std::string_view line) {
  // This runs for every line: a first byte that is visible ASCII and starts neither word
  // settles it without upper-casing. White space and non-ASCII bytes take the full test.
  if (!line.empty()) {
    const auto first = static_cast<unsigned char>(line.front());
    const auto lower = static_cast<unsigned char>(first | 0x20);
    if (first > 0x20 && first < 0x80 && lower != 's' && lower != 'k') return false;
  }
  const FirstWordUpperCased first_word(line);
  const std::string_view word = first_word.view();
  return word == "SAVE" || word == "KEYS";
}

bool AnyLongCommand(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [](const std::string& line) { return IsLongCommand(line); });
}

// Created on first use and never destroyed: the process ends with std::_Exit. Its threads may
// wait for locks and run long lines; they serve no connection.
asio::thread_pool& LongCommandPool() {
  static asio::thread_pool* pool = new asio::thread_pool(platform::UsableProcessorCount());
  return *pool;
}

// Runs `lines` on the long-command pool; the awaiting coroutine resumes on its own executor.
asio::awaitable<void> RunOnLongCommandPool(const std::vector<std::string>& lines,
                                           const std::string& client_id,
                                           std::vector<std::string>& replies,
                                           std::vector<std::exception_ptr>& failures) {
  asio::thread_pool& pool = LongCommandPool();
  auto executor_for = [&pool](std::size_t) { return pool.get_executor(); };
  co_await asio::co_spawn(pool,
                          RunLinesInChunks(executor_for, platform::UsableProcessorCount(), lines, client_id,
                                           replies, failures, nullptr),
                          asio::use_awaitable);
}

// Runs one line on the long-command pool and returns its reply.
asio::awaitable<std::string> RunLineOnLongCommandPool(const std::string& line,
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

}  // namespace

asio::awaitable<void> RunBatchLines(ServerRuntime& runtime, asio::io_context& current,
                                    const std::vector<std::string>& lines,
                                    const std::string& client_id,
                                    std::vector<std::string>& replies) {
  // This thread claims chunks at once; helper k joins from the k-th thread after this one.
  auto executor_for = [pool = &runtime, here = &current](std::size_t helper) {
    return pool->ContextAfter(*here, helper).get_executor();
  };
  std::vector<std::exception_ptr> failures;
  std::vector<char> left_poller(lines.size(), 0);
  co_await RunLinesInChunks(executor_for, runtime.Size(), lines, client_id, replies, failures,
                            &left_poller);

  // The lines that could not run on the connection threads run again, from their start, where
  // they may wait; they had changed nothing.
  std::vector<std::string> again;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (left_poller[i] == 0) continue;
    again.push_back(lines[i]);
    where.push_back(i);
  }
  if (!again.empty()) {
    std::vector<std::string> again_replies;
    std::vector<std::exception_ptr> again_failures;
    co_await RunOnLongCommandPool(again, client_id, again_replies, again_failures);
    for (std::size_t j = 0; j < where.size(); ++j) {
      replies[where[j]] = std::move(again_replies[j]);
      failures[where[j]] = again_failures[j];
    }
  }
  RethrowFirstFailure(failures);
}

namespace {

asio::awaitable<void> RunLines(ReplyStream& stream, const std::vector<std::string>& lines,
                               const std::string& client_id, std::vector<std::string>& replies) {
  if (AnyLongCommand(lines)) {
    // The whole batch moves, so that none of its chunks lands on a connection thread. What is
    // already answered leaves first rather than waiting for the long line.
    co_await stream.Flush();
    std::vector<std::exception_ptr> failures;
    co_await RunOnLongCommandPool(lines, client_id, replies, failures);
    RethrowFirstFailure(failures);
    co_return;
  }
  co_await RunBatchLines(ServerRuntime::Instance(), stream.ConnectionContext(), lines, client_id,
                         replies);
}

// The replies of one batch go out as one block whose length is a signed 32-bit count.
constexpr std::int64_t kMaxBatchReplyBytes = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void ThrowRepliesTooLong() {
  throw std::overflow_error("the replies of the batch exceed 2147483647 bytes");
}

// Queues the replies on `stream` back to back, once their total length is known to fit.
void QueueReplies(const std::vector<std::string>& replies, ReplyStream& stream) {
  std::int64_t total = 0;
  for (const std::string& reply : replies) {
    total += static_cast<std::int64_t>(reply.size());
    if (total > kMaxBatchReplyBytes) ThrowRepliesTooLong();
  }
  stream.Reserve(static_cast<std::size_t>(total));
  for (const std::string& reply : replies) stream.Append(reply);
}

std::string CountLine(std::string_view head, std::size_t count, std::string_view middle,
                      const std::string& client_id) {
  std::string line(head);
  line.append(std::to_string(count));
  line.append(middle);
  line.append(client_id);
  return line;
}

asio::awaitable<void> RunOrdinaryBatch(const std::string& client_id, std::vector<std::string> lines,
                                       ReplyStream& stream) {
  std::vector<std::string> replies;
  co_await RunLines(stream, lines, client_id, replies);
  QueueReplies(replies, stream);
  co_await stream.Flush();
  platform::WriteLine(
      CountLine("Processed batch of ", replies.size(), " commands for client ", client_id));
}

asio::awaitable<void> RunGroupedBatch(const std::string& client_id, std::vector<std::string> lines,
                                      ReplyStream& stream) {
  static constexpr std::array<std::string_view, 4> kKinds = {"string", "list", "hash", "other"};
  std::array<std::vector<std::string>, 4> groups;
  for (std::string& line : lines) {
    const std::string_view kind = GetCommandType(line);
    const std::size_t group =
        static_cast<std::size_t>(std::find(kKinds.begin(), kKinds.end(), kind) - kKinds.begin());
    groups[group].push_back(std::move(line));
  }

  std::vector<std::string> replies;
  replies.reserve(lines.size());
  std::vector<std::string> group_replies;
  for (std::size_t group = 0; group < groups.size(); ++group) {
    if (groups[group].empty()) continue;
    // Every line of a group has finished before the next group starts.
    co_await RunLines(stream, groups[group], client_id, group_replies);
    for (std::string& reply : group_replies) replies.push_back(std::move(reply));
    std::string middle = " ";
    middle.append(kKinds[group]);
    middle.append(" commands for client ");
    platform::WriteLine(CountLine("Processed ", groups[group].size(), middle, client_id));
  }
  QueueReplies(replies, stream);
  co_await stream.Flush();
  platform::WriteLine(CountLine("Processed grouped pipeline batch of ", replies.size(),
                                " commands for client ", client_id));
}

bool IsOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::string_view GetCommandType(std::string_view line) {
  const FirstWordUpperCased first_word(line);
  const std::string_view word = first_word.view();
  if (IsOneOf(word, {"SET", "GET", "DEL"})) return "string";
  if (!word.empty() && word.front() == 'L') return "list";
  if (IsOneOf(word, {"RPUSH", "RPOP"})) return "list";
  if (!word.empty() && word.front() == 'H') return "hash";
  return "other";
}

asio::awaitable<void> ProcessCommandBatch(const std::string& client_id, ClientQueue& queue,
                                          ReplyStream& stream,
                                          const ClientFlagMap::Flag* pipeline_mode) {
  if (queue.empty()) co_return;
  const std::size_t count = std::min(queue.size(), static_cast<std::size_t>(MaxBatchSize));
  // Read once: a PIPELINE or EXEC inside this batch changes neither its form nor its log.
  const bool grouped = pipeline_mode != nullptr
                           ? pipeline_mode->load(std::memory_order_acquire)
                           : PipelineModeClients().Find(client_id).value_or(false);

  if (!grouped && count == 1) {
    // The normal case outside pipeline mode: run the line right here on the connection's own
    // thread, since a hand-off would cost more than the command, and gather its reply with
    // the others of the same read.
    const std::string line = std::move(queue.front());
    queue.pop_front();
    std::string reply;
    bool leave = IsLongCommand(line);
    if (!leave) {
      const PollerLineScope on_poller;
      try {
        reply = ProcessCommand(line, client_id);
      } catch (const LineMustLeavePoller&) {
        leave = true;  // It changed nothing: it runs again, from its start, where it may wait.
      }
    }
    if (leave) {
      // The replies gathered so far are complete: they leave now rather than wait for this
      // line.
      co_await stream.Flush();
      reply = co_await RunLineOnLongCommandPool(line, client_id);
    }
    if (static_cast<std::int64_t>(reply.size()) > kMaxBatchReplyBytes) ThrowRepliesTooLong();
    stream.Append(reply);
    if (stream.NeedsFlush()) co_await stream.Flush();
    co_return;
  }

  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count && !queue.empty(); ++i) {
    lines.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  if (grouped) {
    co_await RunGroupedBatch(client_id, std::move(lines), stream);
  } else {
    co_await RunOrdinaryBatch(client_id, std::move(lines), stream);
  }
}

}  // namespace Pelorin
