// The AUTH password comparison: a wrong attempt of the right length must take the same time
// whether it differs from the password in its first or in its last character, or a client could
// find the password one character at a time by timing its attempts. The rows to compare are
// BM_PasswordMatches/first and /last (and the same pair through the whole AUTH command); the
// early-exit comparison beside them shows what a leaking comparison looks like at this length.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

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

}  // namespace
