// The AUTH password comparison: a wrong attempt of the right length must take the same time
// whether it differs from the password in its first or in its last character, or a client could
// find the password one character at a time by timing its attempts. The rows to compare are
// BM_PasswordMatches/first and /last (and the same pair through the whole AUTH command); the
// early-exit comparison beside them shows what a leaking comparison looks like at this length.
// BM_CompareTimeRatio makes the comparison a check: it fails its run (an error row in the
// report) when the time of the password comparison depends on where the attempt differs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "server/authentication.h"
#include "server/settings.h"

namespace {

constexpr std::size_t kPasswordLength = 4096;

// The configured password and a wrong attempt of the same length whose one differing
// character sits at the front (range 0) or at the back (range 1).
std::string SetUpAttempt(const benchmark::State& state) {
  Pelorin::ResetSettingsForTests();
  Pelorin::Password.assign(kPasswordLength, 'p');
  std::string attempt = Pelorin::Password;
  attempt[state.range(0) == 0 ? 0 : kPasswordLength - 1] = 'x';
  return attempt;
}

void BM_PasswordMatches(benchmark::State& state) {
  const std::string attempt = SetUpAttempt(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(attempt.data());
    benchmark::DoNotOptimize(Pelorin::PasswordMatches(attempt));
  }
  Pelorin::ResetSettingsForTests();
}
BENCHMARK(BM_PasswordMatches)->ArgName("differs_at_last")->Arg(0)->Arg(1);

// The whole AUTH handler, console line included (sent to /dev/null for the run).
void BM_AuthCommandWrongPassword(benchmark::State& state) {
  const std::string attempt = SetUpAttempt(state);
  const int saved = ::dup(STDOUT_FILENO);
  const int null_device = ::open("/dev/null", O_WRONLY);
  ::dup2(null_device, STDOUT_FILENO);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pelorin::HandleAuthCommand(attempt, "127.0.0.1:40000"));
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(null_device);
  Pelorin::ResetSettingsForTests();
}
BENCHMARK(BM_AuthCommandWrongPassword)->ArgName("differs_at_last")->Arg(0)->Arg(1);

// For contrast: an ordinary comparison stops at the first difference.
void BM_EarlyExitComparison(benchmark::State& state) {
  const std::string attempt = SetUpAttempt(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(attempt.data());
    benchmark::DoNotOptimize(attempt == Pelorin::Password);
  }
  Pelorin::ResetSettingsForTests();
}
BENCHMARK(BM_EarlyExitComparison)->ArgName("differs_at_last")->Arg(0)->Arg(1);

// Times `compare` on attempts that differ at the front and at the back, interleaved in
// samples of 16 calls, and reports the ratio of the median times (back over front). For the
// password comparison a ratio off 1 by more than a quarter fails the run; an early-exit
// comparison of this length shows a ratio of ten and more.
template <typename Compare>
void CompareTimeRatio(benchmark::State& state, Compare compare, bool must_not_depend) {
  Pelorin::ResetSettingsForTests();
  Pelorin::Password.assign(kPasswordLength, 'p');
  std::string front = Pelorin::Password;
  front[0] = 'x';
  std::string back = Pelorin::Password;
  back[kPasswordLength - 1] = 'x';
  constexpr int kCallsPerSample = 16;
  std::vector<double> front_times;
  std::vector<double> back_times;
  const auto sample = [&](const std::string& attempt) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallsPerSample; ++i) {
      benchmark::DoNotOptimize(attempt.data());
      benchmark::DoNotOptimize(compare(attempt));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    front_times.push_back(sample(front));
    back_times.push_back(sample(back));
  }
  const auto median = [](std::vector<double>& times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };
  const double ratio = median(back_times) / median(front_times);
  state.counters["back_over_front"] = ratio;
  if (must_not_depend && (ratio > 1.25 || ratio < 0.8)) {
    state.SkipWithError("the comparison's time depends on where the attempt differs");
  }
  Pelorin::ResetSettingsForTests();
}

void BM_CompareTimeRatio(benchmark::State& state) {
  if (state.range(0) == 0) {
    CompareTimeRatio(state, Pelorin::PasswordMatches, true);
  } else {
    CompareTimeRatio(
        state, [](const std::string& attempt) { return attempt == Pelorin::Password; }, false);
  }
}
BENCHMARK(BM_CompareTimeRatio)->ArgName("early_exit")->Arg(0)->Arg(1)->Iterations(2000);

}  // namespace
