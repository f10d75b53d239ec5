#include "platform/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

void ParallelFor(std::size_t count, std::size_t threads,
                 absl::FunctionRef<void(std::size_t)> body) {
  const std::size_t wanted = std::max<std::size_t>(1, std::min(threads, count));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // One slot per thread, each written only by its own thread and read after every join, so no
  // lock is needed.
  std::vector<std::exception_ptr> errors(wanted);

  auto work = [&](std::size_t slot) {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) return;
      try {
        body(index);
      } catch (...) {
        errors[slot] = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };

  {
    std::vector<std::jthread> helpers;
    helpers.reserve(wanted - 1);
    try {
      for (std::size_t slot = 1; slot < wanted; ++slot) helpers.emplace_back(work, slot);
    } catch (const std::system_error&) {
      // No thread to spare: the threads already started and this one do the rest.
    }
    work(0);
  }  // joins the helpers
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace platform
