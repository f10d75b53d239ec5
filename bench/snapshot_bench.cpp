// Snapshot write and load of a large keyspace: 1,000,000 string keys (16-byte keys and
// values), 100,000 lists of 5 elements and 100,000 hashes of 5 fields.
//
// Reports keys per second (items_per_second), file bytes per second and, for the snapshot,
// the process's peak resident memory while it ran next to the resident memory before it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/lock.h"
#include "backup/snapshot_files.h"
#include "backup/snapshot_loader.h"
#include "backup/snapshot_procedure.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace {

constexpr int kStringKeys = 1'000'000;
constexpr int kListKeys = 100'000;
constexpr int kHashKeys = 100'000;
constexpr int kItemsPerCollection = 5;
constexpr int kTotalKeys = kStringKeys + kListKeys + kHashKeys;

// A 16-byte text: a letter and 15 digits.
std::string Text16(char letter, int number) {
  char text[17];
  std::snprintf(text, sizeof text, "%c%015d", letter, number);
  return std::string(text, 16);
}

void FillKeyspace() {
  using namespace Pelorin;
  for (int i = 0; i < kStringKeys; ++i) {
    std::string key = Text16('s', i);
    StringStoreRestore(key, Text16('v', i));
  }
  for (int i = 0; i < kListKeys; ++i) {
    std::string key = Text16('l', i);
    auto list = std::make_shared<List>();
    for (int e = 0; e < kItemsPerCollection; ++e) list->push_back("item" + std::to_string(e));
    ListStoreRestore(key, std::move(list));
  }
  for (int i = 0; i < kHashKeys; ++i) {
    std::string key = Text16('h', i);
    std::shared_ptr<Hash> hash = CreateHash();
    for (int f = 0; f < kItemsPerCollection; ++f) {
      hash->Set("field" + std::to_string(f), "value" + std::to_string(f));
    }
    HashStoreRestore(key, std::move(hash));
  }
}

// A private working directory holding the snapshot directory, made once per process.
void EnterScratchDirectory() {
  static const bool entered = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pelorin-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::current_path(pattern);
    std::filesystem::create_directory("backups");
    Pelorin::MaxBackupFiles = 1;
    return true;
  }();
  (void)entered;
}

// Console lines of the procedures would swamp the report: send them to /dev/null meanwhile.
class QuietConsole {
 public:
  QuietConsole() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietConsole() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Resident set size figures of this process in MiB, from /proc.
double StatusFieldMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024;
  }
  return 0;
}

void ResetPeakResidentMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::uintmax_t NewestFileSize() {
  const auto path = Pelorin::GetMostRecentBackupFile();
  return path ? std::filesystem::file_size(*path) : 0;
}

void BM_Snapshot(benchmark::State& state) {
  EnterScratchDirectory();
  Pelorin::ResetKeyspaceForTests();
  FillKeyspace();
  const double resident_before = StatusFieldMiB("VmRSS:");
  double peak = 0;
  for (auto _ : state) {
    ResetPeakResidentMemory();
    {
      QuietConsole quiet;
      Pelorin::BackupLock().Enter(Pelorin::RunSnapshotProcedure);
    }
    peak = std::max(peak, StatusFieldMiB("VmHWM:"));
  }
  state.SetItemsProcessed(state.iterations() * kTotalKeys);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(NewestFileSize()));
  state.counters["rss_before_MiB"] = resident_before;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["file_MiB"] = static_cast<double>(NewestFileSize()) / (1024 * 1024);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Load(benchmark::State& state) {
  EnterScratchDirectory();
  if (NewestFileSize() == 0) {
    Pelorin::ResetKeyspaceForTests();
    FillKeyspace();
    QuietConsole quiet;
    Pelorin::BackupLock().Enter(Pelorin::RunSnapshotProcedure);
  }
  for (auto _ : state) {
    state.PauseTiming();
    Pelorin::ResetKeyspaceForTests();
    state.ResumeTiming();
    QuietConsole quiet;
    Pelorin::LoadDataFromBackup();
  }
  state.SetItemsProcessed(state.iterations() * kTotalKeys);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(NewestFileSize()));
  Pelorin::ResetKeyspaceForTests();
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
