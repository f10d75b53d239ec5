// Runs a number of jobs at the same time on the server pool and waits for all of them.
//
// Job 0 runs on the calling thread, job i (from 1) is posted to `executor_for(i)`; the awaiting
// coroutine resumes on its own executor once every job has returned. A hand-off to a sleeping pool
// thread costs more than a short command, so callers give each job a chunk of work, not one
// command.
//
// Thread-safety: jobs run concurrently; they must not throw and must not share mutable state
// without their own synchronisation. The job object must stay alive until the await
// completes (it lives in the awaiting coroutine's frame).
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace Pelorin {

template <typename ExecutorFor, typename Job>
asio::awaitable<void> RunAllAtOnce(ExecutorFor executor_for, std::size_t count, Job& job) {
  if (count == 0) co_return;
  if (count == 1) {
    job(std::size_t{0});
    co_return;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&executor_for, count, &job](auto handler) {
        using Handler = decltype(handler);
        struct Pending {
          Pending(std::size_t jobs, Handler&& h) : remaining(jobs), handler(std::move(h)) {}
          std::atomic<std::size_t> remaining;
          Handler handler;
        };
        auto pending = std::make_shared<Pending>(count, std::move(handler));
        // The last job to finish resumes the awaiting coroutine; it is posted, never called
        // here, so a job finishing on the calling thread does not resume it re-entrantly.
        auto finish = [pending] {
          if (pending->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            auto executor = asio::get_associated_executor(pending->handler);
            asio::post(executor, std::move(pending->handler));
          }
        };
        for (std::size_t i = 1; i < count; ++i) {
          asio::post(executor_for(i), [&job, i, finish] {
            job(i);
            finish();
          });
        }
        job(std::size_t{0});
        finish();
      },
      asio::use_awaitable);
}

}  // namespace Pelorin
