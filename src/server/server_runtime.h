// The thread pool that serves the network: one asio::io_context for each processor this
// process may use, each run by a thread of its own. Every connection lives on one context (its
// strand and its socket), chosen in turn as connections arrive, so that a read is completed,
// handled and answered by the thread that polled it, without waking another thread. The
// listener runs on the first context; the chunks of large command batches are handed to the
// threads that are idle at that moment.
//
// Thread-safety: every function may be called from any thread. The pool, once started, runs
// until the process ends (the process ends with std::_Exit, so its threads are never joined);
// a runtime made by a benchmark or test is stopped and joined by its destructor.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

  // How much the thread of `context` has to do at this moment: the connections it is
  // handling a read of, and the batch work it was handed. Null for a context outside this pool
  // (as in tests that run a context of their own).
  std::atomic<int>* LoadOf(const asio::io_context& context);

  // A thread of this pool other than the one of `from` that has nothing to do at this moment,
  // claimed for one piece of work: its load goes from 0 to 1, and the claimer lowers it again
  // when the work is done. None when every other thread is busy.
  struct ClaimedThread {
    asio::io_context* context;
    std::atomic<int>* load;
  };
  std::optional<ClaimedThread> ClaimIdleThread(const asio::io_context& from);

  // How many handlers the calling thread has finished, if it is a thread of a running pool
  // (else 0). A thread polls its sockets only between two handlers, so while this count stays
  // the same, no poll has run on the thread.
  static std::uint64_t HandlersFinishedOnThisThread();

  // Starts the pool's threads; later calls do nothing.
  void Start();

 private:
  // One load counter per context, each on a cache line of its own: a thread updates its own
  // often and the others only read it when they look for help.
  struct alignas(64) Load {
    std::atomic<int> value{0};
  };

  std::size_t IndexOf(const asio::io_context& context) const;

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::unique_ptr<Load[]> loads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> started_{false};
  std::vector<std::thread> threads_;
};

}  // namespace Pelorin
