// The thread pool that serves the network: one asio::io_context run by one thread for each
// processor this process may use. The listener, every connection (each a coroutine on its own
// strand) and the chunks of large command batches all run on it.
//
// Thread-safety: every function may be called from any thread. The pool, once started, runs
// until the process ends (the process ends with std::_Exit, so its threads are never joined).
#pragma once

#include <asio/io_context.hpp>
#include <cstddef>

namespace Pelorin {

// The number of processors the process may run on (its CPU affinity), at least 1.
std::size_t UsableProcessorCount();

class ServerRuntime {
 public:
  // The one pool of the process, created on first use (not yet running).
  static ServerRuntime& Instance();

  asio::io_context& Context() { return context_; }

  // Starts the pool's threads; later calls do nothing.
  void Start();

 private:
  ServerRuntime() = default;

  asio::io_context context_;
};

}  // namespace Pelorin
