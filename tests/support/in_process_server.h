// A small server pool inside the test process: an io_context run by a few threads, and
// connected socket pairs whose server end runs on a strand of that pool, as the listener
// hands connections to the connection loop.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/reply_stream.h"
#include "wire_client.h"

namespace testing_support {

class InProcessServer {
 public:
  explicit InProcessServer(int threads = 4)
      : work_(asio::make_work_guard(context_)),
        acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        context_.run();
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        all_finished_.notify_all();
      });
    }
  }

  // Lets the pool run out of work before it goes: a line's task on the server's own pool may
  // still hold an executor of a connection's strand here for a moment after the connection
  // ended, and a context destroyed under it would be used after its end. Stopped after a
  // generous bound, so that a test that left work behind still ends.
  ~InProcessServer() {
    work_.reset();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!all_finished_.wait_for(lock, std::chrono::seconds(20),
                                  [this] { return finished_ == threads_.size(); })) {
        context_.stop();
      }
    }
    for (std::thread& thread : threads_) thread.join();
  }

  // A connected pair: the server end bound to a new strand of the pool.
  std::pair<Pelorin::ConnectionSocket, std::unique_ptr<WireClient>> Connect() {
    auto client = std::make_unique<WireClient>(acceptor_.local_endpoint().port());
    Pelorin::ConnectionSocket server = acceptor_.accept(asio::make_strand(context_));
    return {std::move(server), std::move(client)};
  }

  // Runs `work` on `executor` and waits until it completes; its error is raised here.
  template <typename Executor, typename Awaitable>
  void Run(const Executor& executor, Awaitable work,
           std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::future<void> finished = Start(executor, std::move(work));
    ASSERT_EQ(finished.wait_for(timeout), std::future_status::ready);
    finished.get();
  }

  // Starts `work` on `executor` without waiting; the returned future completes with it.
  template <typename Executor, typename Awaitable>
  std::future<void> Start(const Executor& executor, Awaitable work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    asio::co_spawn(executor, std::move(work), [done](std::exception_ptr error) {
      if (error) {
        done->set_exception(error);
      } else {
        done->set_value();
      }
    });
    return finished;
  }

 private:
  asio::io_context context_;
  std::mutex mutex_;
  std::condition_variable all_finished_;
  std::size_t finished_ = 0;  // guarded by mutex_: threads whose run() has returned
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace testing_support
