#include "server/server_runtime.h"

#include <sched.h>

#include <asio/executor_work_guard.hpp>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console.h"

namespace Pelorin {

std::size_t UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

ServerRuntime& ServerRuntime::Instance() {
  // Never destroyed: pool threads may still be running when the process ends.
  static ServerRuntime* runtime = new ServerRuntime;
  return *runtime;
}

void ServerRuntime::Start() {
  static std::once_flag started;
  std::call_once(started, [this] {
    const std::size_t threads = UsableProcessorCount();
    for (std::size_t i = 0; i < threads; ++i) {
      std::thread([this] {
        // The guard keeps run() from returning when the pool is momentarily idle.
        auto work = asio::make_work_guard(context_);
        while (true) {
          try {
            context_.run();
            return;
          } catch (const std::exception& error) {
            // Every handler catches its own errors; one that escapes must not take the
            // thread (and with it a share of the server) away.
            platform::WriteLine(std::string("Unhandled error in the server pool: ") + error.what());
          } catch (...) {
            platform::WriteLine("Unhandled error in the server pool");
          }
        }
      }).detach();
    }
  });
}

}  // namespace Pelorin
