// The descriptors of a running child process: how many it has open, and lowering its limit
// while it runs, so that a test can leave it a known number of spare descriptors whatever the
// server opens for itself (which depends on the number of pool threads, among others).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support {

// The number of descriptors `pid` has open, from /proc; -1 when it cannot be read.
inline int OpenDescriptorCount(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// Lowers the descriptor limit (soft and hard) of the running process `pid` so that `spare`
// descriptors are left beyond those it has open now; false when that fails.
inline bool LeaveSpareDescriptors(pid_t pid, int spare) {
  const int open = OpenDescriptorCount(pid);
  if (open < 0) return false;
  const rlimit limit{static_cast<rlim_t>(open + spare), static_cast<rlim_t>(open + spare)};
  return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

}  // namespace testing_support
