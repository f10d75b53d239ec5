/*
 * Gathers client results under a lock, turns counts and times into rates and prints them. Clients
 * append as they finish; the driver then takes the whole list and passes it to PrintReport, which
 * sums the rates.
 */
#include "pipeline_test/report.h"

#include <charconv>
#include <cmath>

#include "pipeline_test/options.h"
#include "platform/console.h"

namespace PipelineTest {

void ResultsList::Append(const ClientResult& result) {
  platform::WriterLock lock(mutex_);
  results_.push_back(result);
}

std::vector<ClientResult> ResultsList::Take() {
  platform::WriterLock lock(mutex_);
  // The returned vector is built before the lock is released, so the move is guarded too.
  return std::move(results_);
}

std::int64_t TestStopwatch::ElapsedMilliseconds() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

// 10000 commands in 2500 ms give 20000 / 2.5 = 8000.
double OperationsPerSecond(std::int32_t command_count, std::int64_t elapsed_milliseconds) {
  return (static_cast<double>(command_count) * 2) /
         (static_cast<double>(elapsed_milliseconds) / 1000);
}

std::string FormatRate(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // The largest double has 309 integer digits.
  char digits[400];
  const auto [end, error] =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
  // The error is not examined: sign, 309 digits, point and two decimals need 313 characters at
  // most.
  return std::string(digits, end);
}

void PrintReport(std::string_view client_name_prefix, std::string_view summary_heading,
                 const std::vector<ClientResult>& results) {
  double total = 0;
  for (const ClientResult& result : results) {
    platform::WriteLine(std::string(client_name_prefix) + std::to_string(result.ClientNumber) +
                        ":");
    platform::WriteLine("  Total responses: " + std::to_string(result.TotalResponses));
    platform::WriteLine("  Operations per second: " + FormatRate(result.OperationsPerSecond));
    // One infinite rate makes the total and the average infinite as well.
    total += result.OperationsPerSecond;
  }
  platform::WriteLine(summary_heading);
  platform::WriteLine("Total operations per second: " + FormatRate(total));
  // With ClientCount 0 this is 0 / 0, printed as NaN.
  platform::WriteLine("Average operations per second per client: " +
                      FormatRate(total / static_cast<double>(ClientCount)) + "\n");
}

}  // namespace PipelineTest
