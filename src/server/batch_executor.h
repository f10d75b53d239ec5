// The batch executor: runs the queued command lines of one connection and sends their
// replies.
//
// A batch takes up to MaxBatchSize lines from the head of the queue. With the connection's
// pipeline mode off it runs them all at once and answers in request order; with it on it sorts
// them into the groups string, list, hash and other, runs the groups one after another (the
// lines of a group at once) and answers group by group. The replies of a batch are queued on
// the connection's ReplyStream only when every line has run; a batch that logs a closing line
// sends them first.
//
// Thread-safety: ProcessCommandBatch is called from the connection's strand and returns
// there; lines may run concurrently on other pool threads. The queue and the stream are the
// connection's and are touched only from its strand. GetCommandType is a pure function.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "server/reply_stream.h"
#include "server/server_runtime.h"
#include "server/settings.h"

namespace Pelorin {

// The replies of one batch go out as one block whose length is a signed 32-bit count.
inline constexpr std::int64_t kMaxBatchReplyBytes = std::numeric_limits<std::int32_t>::max();

// The bytes of the replies that one batch has made so far, against the most it may send. Once
// the sum passes the limit the batch has failed: it stops keeping replies (its lines still run)
// and fails when they have. Add may be called from the threads that run the lines at once.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::int64_t limit) : limit_(limit) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  void Add(std::int64_t bytes) {
    if (bytes == 0) return;
    if (made_.fetch_add(bytes, std::memory_order_relaxed) + bytes > limit_) {
      exceeded_.store(true, std::memory_order_relaxed);
    }
  }
  bool Exceeded() const { return exceeded_.load(std::memory_order_relaxed); }

  // Raises the batch's std::overflow_error, "the replies of the batch exceed <limit> bytes",
  // when the sum has passed the limit.
  void ThrowIfExceeded() const;

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> made_{0};
  std::atomic<bool> exceeded_{false};
};

// Runs up to MaxBatchSize lines from the head of `queue` for `client_id` and queues their
// replies on `stream`; an empty queue does nothing. Fails, writing nothing of the batch, when
// a line's task fails or the replies exceed `reply_limit` bytes (once every line has run; the
// batch never holds much more than the limit), and with ConnectionIoError when a send fails.
// `pipeline_mode`, when given, is the connection's handle to its PipelineModeClients() entry,
// read instead of looking the entry up.
asio::awaitable<void> ProcessCommandBatch(const std::string& client_id, ClientQueue& queue,
                                          ReplyStream& stream,
                                          const ClientFlagMap::Flag* pipeline_mode = nullptr,
                                          std::int64_t reply_limit = kMaxBatchReplyBytes);

// Runs the one line `line` for `client_id` outside pipeline mode and queues its reply on
// `stream`: the same as queuing the line alone and calling ProcessCommandBatch, without the
// queue, and without a coroutine for the usual line. RunSingleLineOnPoller runs it on the
// calling connection thread; it returns false, having run and queued nothing, when the line may
// not run there (poller_work.h). The caller then awaits RunSingleLineOffPoller, which sends what
// is gathered first and runs the line on the long-command pool. Either way the caller sends
// the gathered replies once the stream NeedsFlush. `line` must stay valid until the call
// completes.
bool RunSingleLineOnPoller(const std::string& client_id, std::string_view line,
                           ReplyStream& stream);
asio::awaitable<void> RunSingleLineOffPoller(const std::string& client_id, std::string_view line,
                                             ReplyStream& stream);

// Runs `lines` for `client_id` at once, in chunks: the calling coroutine's thread (which runs
// `current`, a context of `runtime`) takes them at once, and threads of `runtime` that are idle
// at that moment join in. `replies` receives the replies to `lines`, back to back in their order,
// unless the replies counted in `budget` have passed their limit (each is then left empty). Those
// threads serve connections: a line that would wait for a lock or run long there (poller_work.h),
// and the lines still unclaimed once the batch has had its share of them, run on the long-command
// pool instead. Fails, once every line has run, with the error of the first line (in request order)
// whose task failed.
asio::awaitable<void> RunBatchLines(ServerRuntime& runtime, asio::io_context& current,
                                    const std::vector<std::string>& lines,
                                    const std::string& client_id, std::string& replies,
                                    ReplyBudget& budget);

// The command kind of `line` for grouping: "string", "list", "hash" or "other".
std::string_view GetCommandType(std::string_view line);

}  // namespace Pelorin
