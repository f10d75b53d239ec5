// Runs a number of jobs at the same time on the server pool and waits for all of them.
//
// The jobs are claimed one by one from a shared counter: the caller claims them at once on
// its own thread, and helpers on other threads join in. A helper is taken only from
// `helpers.Claim()`, which names a thread that may take work now (for the server pool, one
// that has nothing to do at this moment) or none; when none is free the caller runs every job
// itself without suspending, so a busy pool costs no hand-off, no wake-up and no cross-core
// traffic. Each helper first recruits the next one, so the caller pays for one hand-off to a
// sleeping thread, not one per job: a wake-up takes 17 to 24 us on a 15-CPU KVM guest
// (BM_WakeSleepingThread in bench/handoff_bench.cpp), the time of some 400 GET commands through
// the dispatcher (BM_GetHit, 48 ns); helpers that arrive when every job has been claimed leave at
// once. When helpers took part and their last jobs are still running once every job has been
// claimed, the caller spins for them a little (they were claimed at most a job's time ago) and
// goes on at once; only when they take longer does its thread go back to its other work, and the
// awaiting coroutine resumes on its own executor once every job has returned.
//
// A helper source is a copyable object with `std::optional<H> Claim()`, where H has
// `executor()` (where the helper runs) and `Release()` (called on the helper's thread once it
// has stopped taking jobs).
//
// Thread-safety: jobs run concurrently; they must not throw and must not share mutable state
// without their own synchronisation. The job object must stay alive until the await
// completes (it lives in the awaiting coroutine's frame); it is never touched after its last
// job has returned.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace Pelorin {

namespace fan_out_internal {

// How long the caller, once no job is left to claim, waits by spinning for the helpers' last
// jobs before it lets its thread go and is resumed by the helper that finishes last. Those jobs
// were claimed at most one job's time ago, so they are usually done well within this; sleeping
// instead costs the caller's thread a wake-up (longer than this) on the batch's critical path.
inline constexpr std::chrono::microseconds kSpinForHelpers{30};

inline void PauseWhileSpinning() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Resumes the awaiting coroutine: posted, never called in place, so that a job finishing on
// the caller's thread does not resume it re-entrantly.
struct Resumer {
  virtual ~Resumer() = default;
  virtual void Post() = 0;
};

template <typename Handler>
struct ResumerOf : Resumer {
  explicit ResumerOf(Handler&& handler) : handler(std::move(handler)) {}
  void Post() override {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, std::move(handler));
  }
  Handler handler;
};

template <typename Helpers, typename Job>
struct Run : std::enable_shared_from_this<Run<Helpers, Job>> {
  Run(Helpers helpers, std::size_t jobs, std::size_t max_helpers, Job& job)
      : helpers(std::move(helpers)),
        jobs(jobs),
        max_helpers(max_helpers),
        job(job),
        unfinished(jobs + 1) {}

  // Claims and runs jobs until none is left.
  void Work() {
    while (true) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= jobs) return;
      job(index);
      Finish();
    }
  }

  // One share of `unfinished` is done: each job's, and the caller's once it awaits. Whoever
  // finishes the last share resumes the caller, whose resumer is in place by then.
  void Finish() {
    if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) resumer->Post();
  }

  // Spins until every job has returned or kSpinForHelpers has passed; true when every job has.
  // Then nothing of the run is touched again by a job, so the caller need not be resumed.
  bool SpinUntilJobsFinished() {
    const auto give_up = std::chrono::steady_clock::now() + kSpinForHelpers;
    while (true) {
      for (int i = 0; i < 64; ++i) {
        if (unfinished.load(std::memory_order_acquire) == 1) return true;
        PauseWhileSpinning();
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
    }
  }

  // Sends `helper` to join: it recruits the next one, works, and lets its thread go.
  template <typename Helper>
  void Start(Helper helper) {
    auto executor = helper.executor();
    asio::post(executor, [self = this->shared_from_this(), helper = std::move(helper)]() mutable {
      self->Recruit();
      self->Work();
      helper.Release();
    });
  }

  // Starts one more helper while jobs are unclaimed, the limit allows and a thread is free.
  void Recruit() {
    if (next.load(std::memory_order_relaxed) >= jobs) return;
    if (started.fetch_add(1, std::memory_order_relaxed) >= max_helpers) return;
    if (auto helper = helpers.Claim()) Start(std::move(*helper));
  }

  // Copied into the run: it must stay usable after the awaiting coroutine has resumed, since a
  // late helper may still recruit.
  Helpers helpers;
  const std::size_t jobs;
  const std::size_t max_helpers;
  Job& job;
  std::unique_ptr<Resumer> resumer;  // set by the caller before it gives up its share
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> unfinished;
  std::atomic<std::size_t> started{1};  // The first helper is started by RunAllAtOnce.
};

}  // namespace fan_out_internal

// Runs job(0) .. job(count - 1), on the calling thread and on at most `parallelism - 1`
// helpers from `helpers`, and completes when all have returned.
template <typename Helpers, typename Job>
asio::awaitable<void> RunAllAtOnce(Helpers helpers, std::size_t count, std::size_t parallelism,
                                   Job& job) {
  if (count > 1 && parallelism > 1) {
    if (auto first = helpers.Claim()) {
      using State = fan_out_internal::Run<Helpers, Job>;
      auto run = std::make_shared<State>(helpers, count, parallelism - 1, job);
      run->Start(std::move(*first));
      run->Work();
      if (run->SpinUntilJobsFinished()) co_return;
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&run](auto handler) {
            using Handler = decltype(handler);
            run->resumer =
                std::make_unique<fan_out_internal::ResumerOf<Handler>>(std::move(handler));
            run->Finish();
          },
          asio::use_awaitable);
      co_return;
    }
  }
  for (std::size_t i = 0; i < count; ++i) job(i);
}

}  // namespace Pelorin
