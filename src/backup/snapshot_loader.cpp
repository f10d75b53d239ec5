/*
 * Restores the three stores from one snapshot file and turns a failure into a console report and
 * an empty keyspace. The entry point picks the file and runs the load under the backup lock. The
 * load reads creation time, strings, lists and hashes strictly front to back, so its reads must
 * keep the file's order. A step record, updated before each section and entry, tells the failure
 * handlers where the load stopped. Entries are stored as the load goes on, so those handlers must
 * also clear the stores.
 */
#include "backup/snapshot_loader.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backup/lock.h"
#include "backup/snapshot_files.h"
#include "backup/snapshot_reader.h"
#include "backup/snapshot_string_section.h"
#include "platform/console.h"
#include "platform/date_time.h"
#include "platform/exception_text.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace Pelorin {
namespace {

// What the loader was doing, for the report of a failure.
class LoadStep {
 public:
  // Keeps the pointer, not the text, so `section` must outlive the step; the callers pass string
  // literals. `index` counts from 0.
  void Set(const char* section, std::int32_t index, std::int32_t count) {
    section_ = section;
    index_ = index;
    count_ = count;
  }
  void Set(const char* section) { Set(section, -1, 0); }
  // A negative index marks a step without an entry number: Set("list count") gives "reading the
  // list count", while Set("list entry", 4, 10) gives "reading list entry 5 of 10".
  std::string Describe() const {
    if (index_ < 0) return std::string("reading the ") + section_;
    return std::string("reading ") + section_ + " " + std::to_string(index_ + 1) + " of " +
           std::to_string(count_);
  }

 private:
  // Stands until the first Set, so a file that cannot be opened is reported as "reading the file".
  const char* section_ = "file";
  std::int32_t index_ = -1;
  std::int32_t count_ = 0;
};

void WriteCountLine(const char* verb, std::int32_t count, const char* kind) {
  platform::WriteLine(std::string(verb) + " " + std::to_string(count) + " " + kind +
                      " keys from backup");
}

void LoadFile(const std::string& path, const std::string& file_name, LoadStep& step) {
  SnapshotFileReader in(path);

  step.Set("creation time");
  const std::int64_t created_at = in.ReadCreationTime();
  platform::WriteLine("Backup was created on: " + platform::FormatLongDateTime(created_at));

  step.Set("string count");
  const std::int32_t string_count = in.ReadInt32();
  WriteCountLine("Loading", string_count, "string");
  // An insertion's error surfaces only when its batch is waited for, so the entry named then is
  // the last one begun, not necessarily the one that failed.
  LoadStringSection(in, string_count, [&step, string_count](std::int32_t i) {
    step.Set("string entry", i, string_count);
  });
  WriteCountLine("Loaded", string_count, "string");

  std::string key;
  std::string value;

  step.Set("list count");
  const std::int32_t list_count = in.ReadInt32();
  WriteCountLine("Loading", list_count, "list");
  for (std::int32_t i = 0; i < list_count; ++i) {
    step.Set("list entry", i, list_count);
    in.ReadText(key);
    const std::int32_t element_count = in.ReadInt32();
    // Stored only once all its elements are read; an element count of zero or less stores an empty
    // list.
    auto list = std::make_shared<List>();
    for (std::int32_t e = 0; e < element_count; ++e) {
      in.ReadText(value);
      list->push_back(value);
    }
    ListStoreRestore(key, std::move(list));
  }
  WriteCountLine("Loaded", list_count, "list");

  std::string field;
  step.Set("hash count");
  const std::int32_t hash_count = in.ReadInt32();
  WriteCountLine("Loading", hash_count, "hash");
  for (std::int32_t i = 0; i < hash_count; ++i) {
    step.Set("hash entry", i, hash_count);
    in.ReadText(key);
    const std::int32_t field_count = in.ReadInt32();
    std::shared_ptr<Hash> hash = CreateHash();
    for (std::int32_t f = 0; f < field_count; ++f) {
      in.ReadText(field);
      in.ReadText(value);
      hash->Set(field, value);
    }
    HashStoreRestore(key, std::move(hash));
  }
  WriteCountLine("Loaded", hash_count, "hash");

  platform::WriteLine("Data successfully loaded from backup: " + file_name);
  // The counts as the file gives them, summed in 32 bits.
  const auto total = static_cast<std::int32_t>(static_cast<std::uint32_t>(string_count) +
                                               static_cast<std::uint32_t>(list_count) +
                                               static_cast<std::uint32_t>(hash_count));
  // Unsigned addition wraps where signed overflow would be undefined: counts of 2147483647, 1 and
  // 0 would print -2147483648.
  platform::WriteLine("Total keys loaded: " + std::to_string(total));
}

void ReportFailure(const std::string& message, const std::string& origin) {
  platform::WriteLine("Error loading data from backup: " + message);
  platform::WriteLine("Stack trace: " + origin);
  platform::WriteLine("The backup file may be corrupted or created with an incompatible version");
  platform::WriteLine("Starting with empty database");
}

}  // namespace

void LoadDataFromBackup() {
  if (!BackupEnabled) {
    platform::WriteLine("Backups are disabled, starting with empty database");
    return;
  }
  const std::optional<std::string> path = GetMostRecentBackupFile();
  if (!path) {
    platform::WriteLine("No backup files found, starting with empty database");
    return;
  }
  const std::string file_name = path->substr(path->rfind('/') + 1);
  platform::WriteLine("Loading data from backup: " + file_name);

  BackupLock().Enter([&] {
    LoadStep step;
    try {
      LoadFile(*path, file_name, step);
    } catch (const std::exception& error) {
      ReportFailure(error.what(), platform::DescribeExceptionOrigin(error, step.Describe()));
      // Drops what was stored before the failure: an error in the third list would otherwise leave
      // all the strings and two lists behind.
      ClearKeyspace();
    } catch (...) {
      ReportFailure("unknown error", "an exception of unknown type while " + step.Describe());
      ClearKeyspace();
    }
  });
}

}  // namespace Pelorin
