// How many processors this process may run on.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <cstddef>

namespace platform {

// The processors of the process's CPU affinity (what taskset or a container's cpuset allows),
// at least 1; the machine's processor count when the affinity cannot be read. Sizes the
// server's thread pools, the lock stripes of the shared maps and the test client's threads,
// so that a pinned process neither runs more threads than it has processors nor stripes its
// maps for processors it never uses.
std::size_t UsableProcessorCount();

}  // namespace platform
