#include "server/connection_registry.h"

#include <utility>
#include <vector>

namespace Pelorin {

ConnectionRegistry::Registration::Registration(Registration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}

ConnectionRegistry::Registration::~Registration() {
  if (registry_ != nullptr) registry_->Release(id_);
}

ConnectionRegistry& ConnectionRegistry::Instance() {
  // Never destroyed: connections may still let their registrations go while the process ends.
  static auto* registry = new ConnectionRegistry;
  return *registry;
}

ConnectionRegistry::ConnectionRegistry() : ended_future_(end_.get_future().share()) {}

ConnectionRegistry::Registration ConnectionRegistry::Register(StopRequest request_stop) {
  platform::WriterLock lock(mutex_);
  if (stopping_) return Registration();
  const std::uint64_t id = next_id_++;
  live_.emplace(id, std::move(request_stop));
  return Registration(this, id);
}

void ConnectionRegistry::Release(std::uint64_t id) {
  platform::WriterLock lock(mutex_);
  live_.erase(id);
  SignalEndIfDone();
}

void ConnectionRegistry::SignalEndIfDone() {
  if (!stopping_ || ended_ || !live_.empty()) return;
  ended_ = true;
  end_.set_value();
}

void ConnectionRegistry::StopAll() {
  std::vector<StopRequest> requests;
  {
    platform::WriterLock lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      requests.reserve(live_.size());
      for (const auto& [id, request] : live_) requests.push_back(request);
      SignalEndIfDone();
    }
  }
  // Outside the lock: a connection that ends meanwhile releases its registration, and its
  // request then finds nothing left to stop.
  for (const StopRequest& request : requests) request();
  ended_future_.wait();
}

}  // namespace Pelorin
