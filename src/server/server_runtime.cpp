#include "server/server_runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <string>

#include "platform/console.h"
#include "platform/processor_count.h"

namespace Pelorin {
namespace {

// Counted by each pool thread for itself (see HandlersFinishedOnThisThread).
thread_local std::uint64_t handlers_finished = 0;

}  // namespace

std::uint64_t ServerRuntime::HandlersFinishedOnThisThread() { return handlers_finished; }

ServerRuntime& ServerRuntime::Instance() {
  // Never destroyed: pool threads may still be running when the process ends.
  static ServerRuntime* runtime = new ServerRuntime(platform::UsableProcessorCount());
  return *runtime;
}

ServerRuntime::ServerRuntime(std::size_t threads) {
  if (threads == 0) threads = 1;
  contexts_.reserve(threads);
  loads_ = std::make_unique<Load[]>(threads);
  // Each context is run by exactly one thread, which lets asio skip waking other threads.
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // A context opens its descriptors (poller, wake-up and timer) when a socket or timer first
    // uses it; a timer made here opens them now, so that a shortage shows at start-up rather
    // than in the middle of accepting a connection.
    asio::steady_timer opener(*contexts_.back());
  }
}

ServerRuntime::~ServerRuntime() {
  for (auto& context : contexts_) context->stop();
  for (std::thread& thread : threads_) thread.join();
}

asio::io_context& ServerRuntime::NextContext() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

std::size_t ServerRuntime::IndexOf(const asio::io_context& context) const {
  std::size_t index = 0;
  while (index < contexts_.size() && contexts_[index].get() != &context) ++index;
  return index;
}

std::atomic<int>* ServerRuntime::LoadOf(const asio::io_context& context) {
  const std::size_t index = IndexOf(context);
  return index < contexts_.size() ? &loads_[index].value : nullptr;
}

std::optional<ServerRuntime::ClaimedThread> ServerRuntime::ClaimIdleThread(
    const asio::io_context& from) {
  const std::size_t size = contexts_.size();
  const std::size_t home = IndexOf(from);
  // A caller outside the pool (a test's own context) or a pool whose threads do not run gets
  // no help: work handed to it would never run.
  if (home == size || !started_.load(std::memory_order_acquire)) return std::nullopt;
  // Look at the threads after the caller's first, so that batches of different threads do not
  // all ask the same one.
  for (std::size_t step = 1; step < size; ++step) {
    const std::size_t index = (home + step) % size;
    std::atomic<int>& load = loads_[index].value;
    int idle = 0;
    if (load.load(std::memory_order_relaxed) == 0 &&
        load.compare_exchange_strong(idle, 1, std::memory_order_relaxed)) {
      return ClaimedThread{contexts_[index].get(), &load};
    }
  }
  return std::nullopt;
}

void ServerRuntime::Start() {
  if (started_.exchange(true)) return;
  for (auto& owned : contexts_) {
    asio::io_context* context = owned.get();
    threads_.emplace_back([context] {
      // The guard keeps run() from returning while the context is momentarily idle.
      auto work = asio::make_work_guard(*context);
      while (true) {
        try {
          // One handler at a time, so that the thread knows when it went back to polling.
          while (context->run_one() != 0) ++handlers_finished;
          return;
        } catch (const std::exception& error) {
          // Every handler catches its own errors; one that escapes must not take the
          // thread (and with it a share of the server) away.
          ++handlers_finished;  // It ended all the same.
          platform::WriteLine(std::string("Unhandled error in the server pool: ") + error.what());
        } catch (...) {
          ++handlers_finished;
          platform::WriteLine("Unhandled error in the server pool");
        }
      }
    });
  }
}

}  // namespace Pelorin
