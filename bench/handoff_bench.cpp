// What it costs to hand work to another thread, against the work it would carry: a handler
// posted to a pool thread that sleeps, run there and seen done by the poster (the hand-off the
// fan-out pays once per batch and the test client's event loops avoid per reply), beside a
// one-byte request and reply over loopback TCP made by one thread, which is the kernel's share
// of a round trip without any hand-off.
#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

void BM_WakeSleepingThread(benchmark::State& state) {
  asio::io_context context(1);
  auto work = asio::make_work_guard(context);
  std::thread runner([&context] { context.run(); });
  std::atomic<bool> done{false};
  for (auto _ : state) {
    // Time for the runner to go back to sleep, untimed.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    done.store(false, std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    asio::post(context, [&done] { done.store(true, std::memory_order_release); });
    while (!done.load(std::memory_order_acquire)) {
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  work.reset();
  runner.join();
}
BENCHMARK(BM_WakeSleepingThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_LoopbackExchangeOnOneThread(benchmark::State& state) {
  asio::io_context context(1);
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  char byte = 'x';
  for (auto _ : state) {
    asio::write(client, asio::buffer(&byte, 1));
    asio::read(server, asio::buffer(&byte, 1));
    asio::write(server, asio::buffer(&byte, 1));
    asio::read(client, asio::buffer(&byte, 1));
  }
}
BENCHMARK(BM_LoopbackExchangeOnOneThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
