// The thread pool that serves the network: one asio::io_context for each processor this
// process may use, each run by a thread of its own. Every connection lives on one context (its
// strand and its socket), chosen in turn as connections arrive, so that a read is completed,
// handled and answered by the thread that polled it, without waking another thread. The
// listener runs on the first context; the chunks of large command batches are spread over the
// others.
//
// Thread-safety: every function may be called from any thread. The pool, once started, runs
// until the process ends (the process ends with std::_Exit, so its threads are never joined);
// a runtime made by a benchmark or test is stopped and joined by its destructor.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace Pelorin {

class ServerRuntime {
 public:
  // The one pool of the process, created on first use (not yet running), one context per
  // usable processor.
  static ServerRuntime& Instance();

  // A pool of `threads` contexts (at least one), not yet running.
  explicit ServerRuntime(std::size_t threads);
  ~ServerRuntime();
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  // The first context: the listener's.
  asio::io_context& Context() { return *contexts_[0]; }

  // The context for the next connection, in turn.
  asio::io_context& NextContext();

  std::size_t Size() const { return contexts_.size(); }

  // The context `offset` places after `from` in this pool, wrapping around; an offset of 0,
  // or a `from` outside this pool (as in tests that run a context of their own), gives `from`
  // itself.
  asio::io_context& ContextAfter(asio::io_context& from, std::size_t offset);

  // Starts the pool's threads; later calls do nothing.
  void Start();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> started_{false};
  std::vector<std::thread> threads_;
};

}  // namespace Pelorin
