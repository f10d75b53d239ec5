// Runs the iterations of a loop on several threads at once, for work that splits into
// independent parts (such as the shards of a store).
//
// Thread-safety: ParallelFor may be called from any thread; `body` runs on several threads at
// once, each index exactly once, and must be safe for that.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstddef>

namespace platform {

// Calls body(0) to body(count - 1) on up to `threads` threads (the calling thread is one of
// them) and returns once every call has returned. When a call throws, the calls not yet begun
// are skipped and the first exception is rethrown here.
void ParallelFor(std::size_t count, std::size_t threads, absl::FunctionRef<void(std::size_t)> body);

}  // namespace platform
