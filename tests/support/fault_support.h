// Helpers shared by the process-level fault tests: the full-size switch, filling the keyspace
// over the wire in pipelined batches, and splitting a KEYS reply.
#pragma once

#include <absl/strings/str_cat.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire_client.h"

namespace testing_support {

inline bool FullSize() {
  const char* text = std::getenv("PELORIN_FAULT_TESTS");
  return text != nullptr && std::string(text) == "1";
}

// Raises this process's soft descriptor limit to at least `wanted`; false when the hard limit
// is lower.
inline bool RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Stores `count` string keys prefix+i -> ValueFor(i) through pipelined batches of 1000 lines.
inline std::string ValueFor(const std::string& prefix, int i) {
  return prefix + "value-" + std::to_string(static_cast<long long>(i) * 7919 % 100003);
}
inline void FillStrings(WireClient& client, const std::string& prefix, int count) {
  ASSERT_EQ(client.Command("PIPELINE"), "+OK\r\n");
  for (int start = 0; start < count; start += 1000) {
    const int end = std::min(count, start + 1000);
    std::string bytes;
    for (int i = start; i < end; ++i) {
      bytes += "SET " + prefix + std::to_string(i) + " " + ValueFor(prefix, i) + "\r\n";
    }
    if (end - start < 1000) bytes += "EXEC\r\n";  // Runs the rest; its own "+OK" follows.
    ASSERT_TRUE(client.Send(bytes));
    const std::size_t expected = 5 * static_cast<std::size_t>(end - start + (end - start < 1000));
    const auto replies = client.ReadExactly(expected, std::chrono::seconds(120));
    ASSERT_TRUE(replies.has_value());
    ASSERT_EQ(replies->find_first_not_of("+OK\r\n"), std::string::npos);
  }
  if (count % 1000 == 0) {
    ASSERT_EQ(client.Command("EXEC"), "+OK\r\n");
  }
}

// The keys of a KEYS reply.
inline std::vector<std::string> SplitKeys(const std::string& reply) {
  std::vector<std::string> keys;
  if (reply.size() <= 3) return keys;
  const std::string joined = reply.substr(1, reply.size() - 3);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = joined.find('\n', start);
    keys.push_back(joined.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return keys;
}

}  // namespace testing_support
