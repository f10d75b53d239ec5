// Results of one timed test and their console report.
//
// Thread-safety: ResultsList::Append may be called by any number of clients at
// once; Take and the report functions run on the test's driver after every
// client has ended. TestStopwatch is started before the clients exist and only
// read afterwards. FormatRate and OperationsPerSecond are pure.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace PipelineTest {

// What one client that finished its traffic reports.
struct ClientResult {
  double OperationsPerSecond = 0;
  std::int32_t ClientNumber = 0;
  std::int32_t TotalResponses = 0;
};

// The results of one test, in the order in which the clients appended them (the
// order in which they finished).
class ResultsList {
 public:
  void Append(const ClientResult& result);
  std::vector<ClientResult> Take();

 private:
  platform::Mutex mutex_;
  std::vector<ClientResult> results_ ABSL_GUARDED_BY(mutex_);
};

// Monotonic time since the test started, in whole milliseconds.
class TestStopwatch {
 public:
  TestStopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::int64_t ElapsedMilliseconds() const;

 private:
  const std::chrono::steady_clock::time_point start_;
};

// Commands sent per second: 2 x command_count over the elapsed seconds, by
// floating-point rules (infinite after 0 ms, NaN when nothing was sent in 0
// ms).
double OperationsPerSecond(std::int32_t command_count, std::int64_t elapsed_milliseconds);

// Fixed-point with exactly two decimals, "." as separator and no grouping,
// whatever the locale; "Infinity", "-Infinity" and "NaN" for the values that
// have no digits.
std::string FormatRate(double value);

// Prints the three lines of every result, then the summary: `summary_heading`,
// the total of the rates and their average over the configured ClientCount.
void PrintReport(std::string_view client_name_prefix, std::string_view summary_heading,
                 const std::vector<ClientResult>& results);

}  // namespace PipelineTest
