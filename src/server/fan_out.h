// Runs a number of jobs at the same time on the server pool and waits for all of them.
//
// The jobs are claimed one by one from a shared counter: the caller claims them at once on
// its own thread, and helpers on other pool threads join in (helper k on the executor that
// `executor_for(k)` names). Each helper first recruits the next one, so the caller pays for
// one hand-off to a sleeping thread, not one per job: a wake-up takes 17 to 24 us on a 15-CPU
// KVM guest (BM_WakeSleepingThread in bench/handoff_bench.cpp), the time of some 400 GET
// commands through the dispatcher (BM_GetHit, 48 ns). Helpers that arrive when every job has
// been claimed leave at once, so a busy pool costs nothing. The awaiting coroutine resumes on
// its own executor once every job has returned.
//
// Thread-safety: jobs run concurrently; they must not throw and must not share mutable state
// without their own synchronisation. The job object must stay alive until the await
// completes (it lives in the awaiting coroutine's frame); it is never touched after its last
// job has returned.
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

namespace fan_out_internal {

template <typename ExecutorFor, typename Job, typename Handler>
struct Run : std::enable_shared_from_this<Run<ExecutorFor, Job, Handler>> {
  Run(ExecutorFor executor_for, std::size_t jobs, std::size_t helpers, Job& job, Handler&& handler)
      : executor_for(std::move(executor_for)),
        jobs(jobs),
        max_helpers(helpers),
        job(job),
        handler(std::move(handler)) {}

  // Claims and runs jobs until none is left.
  void Work() {
    while (true) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= jobs) return;
      job(index);
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == jobs) {
        // The last job resumes the awaiting coroutine; posted, never called here, so a job
        // finishing on the caller's thread does not resume it re-entrantly.
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, std::move(handler));
        return;
      }
    }
  }

  // Starts one more helper while jobs are unclaimed and the limit allows.
  void Recruit() {
    if (next.load(std::memory_order_relaxed) >= jobs) return;
    const std::size_t helper = helpers.fetch_add(1, std::memory_order_relaxed);
    if (helper >= max_helpers) return;
    asio::post(executor_for(helper + 1), [self = this->shared_from_this()] {
      self->Recruit();
      self->Work();
    });
  }

  // Copied into the run: it must stay usable after the awaiting coroutine has resumed, since a
  // late helper may still recruit.
  ExecutorFor executor_for;
  const std::size_t jobs;
  const std::size_t max_helpers;
  Job& job;
  Handler handler;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<std::size_t> helpers{0};
};

}  // namespace fan_out_internal

// Runs job(0) .. job(count - 1), on the calling thread and on at most `parallelism - 1`
// other pool threads, and completes when all have returned.
template <typename ExecutorFor, typename Job>
asio::awaitable<void> RunAllAtOnce(ExecutorFor executor_for, std::size_t count,
                                   std::size_t parallelism, Job& job) {
  if (count == 0) co_return;
  if (count == 1 || parallelism <= 1) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    co_return;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&executor_for, count, parallelism, &job](auto handler) {
        using State = fan_out_internal::Run<ExecutorFor, Job, decltype(handler)>;
        auto run =
            std::make_shared<State>(executor_for, count, parallelism - 1, job, std::move(handler));
        run->Recruit();
        run->Work();
      },
      asio::use_awaitable);
}

}  // namespace Pelorin
