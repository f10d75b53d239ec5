#include "server/server_runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <string>

#include "platform/console.h"
#include "platform/processor_count.h"

namespace Pelorin {

ServerRuntime& ServerRuntime::Instance() {
  // Never destroyed: pool threads may still be running when the process ends.
  static ServerRuntime* runtime = new ServerRuntime(platform::UsableProcessorCount());
  return *runtime;
}

ServerRuntime::ServerRuntime(std::size_t threads) {
  if (threads == 0) threads = 1;
  contexts_.reserve(threads);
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

asio::io_context& ServerRuntime::ContextAfter(asio::io_context& from, std::size_t offset) {
  std::size_t index = 0;
  while (index < contexts_.size() && contexts_[index].get() != &from) ++index;
  if (index == contexts_.size()) return from;
  return *contexts_[(index + offset) % contexts_.size()];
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
          context->run();
          return;
        } catch (const std::exception& error) {
          // Every handler catches its own errors; one that escapes must not take the
          // thread (and with it a share of the server) away.
          platform::WriteLine(std::string("Unhandled error in the server pool: ") + error.what());
        } catch (...) {
          platform::WriteLine("Unhandled error in the server pool");
        }
      }
    });
  }
}

}  // namespace Pelorin
