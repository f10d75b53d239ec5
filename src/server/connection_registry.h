// The live connections of the server and the orderly stop that ends them all.
//
// Every connection loop registers before it handles its first line and lets its registration
// go once it has closed. StopAll refuses new registrations, asks every live connection to stop
// and waits until all of them have ended. A connection asked to stop finishes the batch it is
// running (a batch always runs whole), sends what it can of the replies it holds, starts no new
// line and closes. When StopAll returns no line runs anywhere and none will start, so a
// snapshot taken then holds every write that a client was told had succeeded.
//
// Thread-safety: every member may be called from any thread. Stop requests are called without
// the registry's lock held; a request must only hand the stop to its connection (post it to
// the connection's strand), never wait for it.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <future>

#include "platform/mutex.h"

namespace Pelorin {

class ConnectionRegistry {
 public:
  using StopRequest = std::function<void()>;

  // One live connection's place in the registry; releasing it (destruction) tells the registry
  // that the connection has ended. An empty registration holds no place.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    ~Registration();

    explicit operator bool() const { return registry_ != nullptr; }

   private:
    friend class ConnectionRegistry;
    Registration(ConnectionRegistry* registry, std::uint64_t id) : registry_(registry), id_(id) {}

    ConnectionRegistry* registry_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // The registry of the process's server.
  static ConnectionRegistry& Instance();

  ConnectionRegistry();
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Registers a live connection; `request_stop` is called once should StopAll run while the
  // registration is held. Returns an empty registration once StopAll has begun: the connection
  // must then close without running a line.
  Registration Register(StopRequest request_stop);

  // Refuses new registrations, asks every live connection to stop and returns once all have
  // released their registrations. Later calls wait for the same end.
  void StopAll();

 private:
  void Release(std::uint64_t id);
  void SignalEndIfDone() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  platform::Mutex mutex_;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  bool ended_ ABSL_GUARDED_BY(mutex_) = false;
  std::uint64_t next_id_ ABSL_GUARDED_BY(mutex_) = 0;
  absl::flat_hash_map<std::uint64_t, StopRequest> live_ ABSL_GUARDED_BY(mutex_);
  // Set once, by whoever finds the registry stopping and empty.
  std::promise<void> end_;
  const std::shared_future<void> ended_future_;
};

}  // namespace Pelorin
