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
#include <string>
#include <string_view>
#include <vector>

#include "server/reply_stream.h"
#include "server/server_runtime.h"
#include "server/settings.h"

namespace Pelorin {

// Runs up to MaxBatchSize lines from the head of `queue` for `client_id` and queues their
// replies on `stream`; an empty queue does nothing. Fails, writing nothing of the batch, when
// a line's task fails or the replies exceed 2147483647 bytes, and with ConnectionIoError when
// a send fails.
// `pipeline_mode`, when given, is the connection's handle to its PipelineModeClients() entry,
// read instead of looking the entry up.
asio::awaitable<void> ProcessCommandBatch(const std::string& client_id, ClientQueue& queue,
                                          ReplyStream& stream,
                                          const ClientFlagMap::Flag* pipeline_mode = nullptr);

// Runs `lines` for `client_id` at once, in chunks spread over the threads of `runtime`, the
// first chunk on the calling coroutine's thread (which runs `current`, a context of `runtime`);
// `replies[i]` receives the reply to `lines[i]`. Those threads serve connections: a line that
// would wait for a lock or run long there (poller_work.h), and the lines still unclaimed once
// the batch has had its share of them, run on the long-command pool instead. Fails, once every
// line has run, with the error of the first line (in request order) whose task failed.
asio::awaitable<void> RunBatchLines(ServerRuntime& runtime, asio::io_context& current,
                                    const std::vector<std::string>& lines,
                                    const std::string& client_id,
                                    std::vector<std::string>& replies);

// The command kind of `line` for grouping: "string", "list", "hash" or "other".
std::string_view GetCommandType(std::string_view line);

}  // namespace Pelorin
