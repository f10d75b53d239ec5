// Arbitrary bytes as the newest snapshot file, through the loader that runs at start-up.
//
// Checked for every input: the loader returns (it raises nothing); its console output either
// reports a successful load or holds the four failure lines in order, and after a failure every
// store is empty; the memory it holds at its peak stays within a small multiple of the file's
// size (a count or length read from the file never reserves memory ahead); a loaded keyspace
// survives a round trip: its snapshot, written and loaded again, gives the same keyspace.
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backup/pelorin_data.h"
#include "backup/snapshot_loader.h"
#include "backup/snapshot_procedure.h"
#include "backup/snapshot_writer.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace {

void Check(bool condition, const char* what, std::string_view output = {}) {
  if (!condition) {
    std::fprintf(stderr, "loader broken: %s\n%.*s\n", what, static_cast<int>(output.size()),
                 output.data());
    std::abort();
  }
}

// Live heap bytes, and the peak since the last reset, kept by the allocator's hooks.
std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

void OnMalloc(const volatile void*, std::size_t size) {
  const long long now = live_bytes.fetch_add(static_cast<long long>(size)) + size;
  long long peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void OnFree(const volatile void* pointer) {
  live_bytes.fetch_sub(
      static_cast<long long>(__sanitizer_get_allocated_size(const_cast<void*>(pointer))));
}

int console_fd = -1;  // Standard output goes here, a file in memory.
std::string snapshot_path;

std::string TakeConsole() {
  std::string text;
  const off_t size = ::lseek(console_fd, 0, SEEK_END);
  text.resize(static_cast<std::size_t>(size));
  if (size > 0) {
    const ssize_t got = ::pread(console_fd, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  if (::ftruncate(console_fd, 0) != 0) std::abort();
  ::lseek(console_fd, 0, SEEK_SET);
  return text;
}

// Everything in the keyspace, in sorted maps, for comparisons.
struct KeyspaceContents {
  std::map<std::string, std::string> strings;
  std::map<std::string, std::vector<std::string>> lists;
  std::map<std::string, std::map<std::string, std::string>> hashes;
  bool operator==(const KeyspaceContents&) const = default;
};

KeyspaceContents ContentsOf(const Pelorin::PelorinData& data) {
  KeyspaceContents contents;
  data.ForEachString([&contents](std::string_view key, std::string_view value) {
    contents.strings.emplace(key, value);
  });
  for (const auto& entry : data.Lists) {
    auto& elements = contents.lists[std::string(entry.key)];
    for (std::size_t i = 0; i < entry.count; ++i) {
      elements.emplace_back(data.ListElements[entry.first + i]);
    }
  }
  for (const auto& entry : data.Hashes) {
    auto& fields = contents.hashes[std::string(entry.key)];
    for (std::size_t i = 0; i < entry.count; ++i) fields.emplace(data.HashFields[entry.first + i]);
  }
  return contents;
}

bool KeyspaceEmpty() {
  bool empty = true;
  Pelorin::ForEachKey([&empty](std::string&) { empty = false; });
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader reads "backups/" in the working directory: a private scratch directory. So the
  // corpus and artifact paths given to this binary must be absolute.
  char pattern[] = "/tmp/pelorin_loader_fuzz_XXXXXX";
  if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0) std::abort();
  std::filesystem::create_directory(std::string(Pelorin::BackupDirectory));
  snapshot_path = std::string(Pelorin::BackupDirectory) + "/" +
                  std::string(Pelorin::BackupFilePrefix) + "_20240131_235959" +
                  std::string(Pelorin::BackupFileExtension);
  console_fd = ::memfd_create("console", 0);
  if (console_fd < 0 || ::dup2(console_fd, STDOUT_FILENO) < 0) std::abort();
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::FILE* file = std::fopen(snapshot_path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
  }
  Pelorin::BackupEnabled = true;
  Pelorin::ResetKeyspaceForTests();
  TakeConsole();

  const long long before = live_bytes.load();
  peak_bytes = before;
  Pelorin::LoadDataFromBackup();
  const long long peak_growth = peak_bytes.load() - before;
  const std::string output = TakeConsole();

  const bool loaded = output.find("Data successfully loaded from backup: ") != std::string::npos;
  const std::size_t error = output.find("Error loading data from backup: ");
  Check(loaded != (error != std::string::npos), "neither loaded nor failed (or both)", output);
  if (!loaded) {
    const std::size_t trace = output.find("\nStack trace: ", error);
    const std::size_t corrupted = output.find(
        "\nThe backup file may be corrupted or created with an incompatible version\n", trace);
    const std::size_t empty = output.find("\nStarting with empty database\n", corrupted);
    Check(
        trace != std::string::npos && corrupted != std::string::npos && empty != std::string::npos,
        "the four failure lines", output);
    Check(KeyspaceEmpty(), "a failed load left keys behind", output);
  }
  // The stores' own tables and per-entry overhead are allowed for, but nothing like a count or
  // length read from the file.
  Check(peak_growth <= 4 * 1024 * 1024 + 1024 * static_cast<long long>(size),
        "the load held far more memory than the file's size", output);

  if (loaded) {
    // load -> snapshot -> load: the keyspace comes back whole.
    KeyspaceContents first;
    {
      Pelorin::PelorinData data;
      Pelorin::CopyKeyspace(data);
      first = ContentsOf(data);
      Pelorin::WriteSnapshotFile(data, snapshot_path);
    }
    Pelorin::ResetKeyspaceForTests();
    Pelorin::LoadDataFromBackup();
    const std::string again = TakeConsole();
    Check(again.find("Data successfully loaded from backup: ") != std::string::npos,
          "the snapshot of a loaded keyspace does not load", again);
    Pelorin::PelorinData data;
    Pelorin::CopyKeyspace(data);
    Check(ContentsOf(data) == first, "the keyspace changed on a load -> snapshot -> load trip",
          output);
  }

  Pelorin::ResetKeyspaceForTests();
  return 0;
}
