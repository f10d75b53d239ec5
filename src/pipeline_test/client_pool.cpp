/*
 * Builds the event loops, starts a thread on each and deals out their executors round robin.
 */
#include "pipeline_test/client_pool.h"

#include <algorithm>

namespace PipelineTest {

ClientPool::ClientPool(int threads) {
  const int count = std::max(threads, 1);
  for (int i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*loops_.back()));
  }
  // Threads start only once every loop has its work guard, since run returns at once without work.
  for (const auto& loop : loops_) threads_.emplace_back([&context = *loop] { context.run(); });
}

ClientPool::~ClientPool() {
  work_.clear();     // each loop ends once its clients have
  threads_.clear();  // joins
}

asio::any_io_executor ClientPool::Next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

}  // namespace PipelineTest
