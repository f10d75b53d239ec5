#include "backup/snapshot_procedure.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "backup/snapshot_files.h"
#include "backup/snapshot_writer.h"
#include "platform/console.h"
#include "platform/date_time.h"
#include "platform/exception_text.h"
#include "platform/file_system.h"
#include "platform/parallel_for.h"
#include "platform/processor_count.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace Pelorin {
namespace {

bool FileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Moves `from` to `to` in one atomic step that replaces a file already at `to`. A snapshot named
// within the same second as an earlier one takes that file's place; deleting the old file first
// and then moving would leave, if the process died between the two steps, no complete snapshot
// under the name, and when it was the only one, no snapshot at all.
void MoveReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    platform::ThrowFileError(errno, "Could not move '" + from + "' to '" + to + "'");
  }
}

// Makes the rename itself durable, so that after a power loss the directory does not still
// name the old set of files while rotation has already deleted some of them.
void SyncDirectory() {
  const std::string directory(BackupDirectory);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) platform::ThrowFileError(errno, "Could not open directory '" + directory + "'");
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) platform::ThrowFileError(error, "Could not flush directory '" + directory + "'");
}

// The reason of a failure as one line for SAVE's error reply: the system's own text of a file
// error, without the path that the console line names.
std::string FailureReason(const std::exception& error) {
  const auto* system_error = dynamic_cast<const std::system_error*>(&error);
  std::string reason = system_error != nullptr ? system_error->code().message() : error.what();
  for (char& c : reason) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return reason;
}

SnapshotOutcome Failed(std::string reason) {
  return {SnapshotOutcome::Kind::kFailed, std::move(reason)};
}

// The second half of a snapshot, once the keyspace is copied: write the file under its
// temporary name, move it to its final name, report, rotate.
SnapshotOutcome WriteAndPublish(const PelorinData& data) {
  const std::string file_name = BackupFileName(platform::ToLocalTicks(platform::UtcNowTicks()));
  const std::string path = BackupFilePath(file_name);
  const std::string temporary_path = path + ".tmp";
  bool temporary_left = false;  // A complete temporary file of ours, not yet moved.
  try {
    WriteSnapshotFile(data, temporary_path);
    // Someone took it away: nothing to publish, and nothing was saved.
    if (!FileExists(temporary_path)) {
      return Failed("the temporary file vanished before it was moved into place");
    }
    temporary_left = true;
    MoveReplacing(temporary_path, path);
    temporary_left = false;
    SyncDirectory();
    platform::WriteLine(
        "Backup completed at " +
        platform::FormatNumericDateTime(platform::ToLocalTicks(platform::UtcNowTicks())) + ": " +
        std::to_string(data.StringCount()) + " string keys, " + std::to_string(data.Lists.size()) +
        " list keys, " + std::to_string(data.Hashes.size()) + " hash keys");
    platform::WriteLine("Saved to: " + file_name);
    RotateBackupFiles(file_name);
    return {SnapshotOutcome::Kind::kWritten, {}};
  } catch (const std::exception& error) {
    platform::WriteLine(std::string("Error during backup file creation: ") + error.what());
    // The writer removes a file it could not finish; one that could not be moved goes too, so
    // that a failed snapshot never leaves its space taken.
    if (temporary_left) ::unlink(temporary_path.c_str());
    return Failed(FailureReason(error));
  }
}

}  // namespace

void CopyKeyspace(PelorinData& data) {
  // The string shards hold most keys and each is copied on its own, so a large store is copied
  // on every processor at once, each shard into a part of its own, already encoded for the
  // file. A thread is worth its start only for some ten thousand keys.
  const std::size_t threads =
      std::clamp<std::size_t>(StringStoreSize() / 16384, 1, platform::UsableProcessorCount());
  const std::size_t first = data.StringParts.size();
  data.StringParts.resize(first + kShardCount);
  platform::ParallelFor(kShardCount, threads, [&data, first](std::size_t shard) {
    EncodedStrings& part = data.StringParts[first + shard];
    StringStoreForEachInShard(
        shard, [&part](std::string_view key, std::string_view value) { part.Add(key, value); });
  });

  for (std::size_t i = 0; i < kShardCount; ++i) {
    ListStoreForEachInStripe(i, [&data](std::string_view key, const List& list) {
      data.BeginList(key);
      for (const auto& element : list) data.AppendListElement(element);
    });
  }

  // A hash's fields sit behind a lock of their own; copy them after leaving the shard's lock,
  // so that the shard's writers never wait for a large hash to be copied.
  std::vector<std::shared_ptr<Hash>> hashes;
  std::vector<std::string_view> keys;
  for (std::size_t i = 0; i < kShardCount; ++i) {
    hashes.clear();
    keys.clear();
    HashStoreForEachInShard(i, [&](std::string_view key, const std::shared_ptr<Hash>& hash) {
      keys.push_back(data.Texts.Copy(key));
      hashes.push_back(hash);
    });
    for (std::size_t h = 0; h < hashes.size(); ++h) {
      data.Hashes.push_back({keys[h], data.HashFields.size(), 0});  // key already copied
      hashes[h]->ForEach(
          [&data](const auto& field, const auto& value) { data.AppendHashField(field, value); });
    }
  }
}

SnapshotOutcome RunSnapshotProcedure() {
  const char* step = "creating the snapshot record";
  try {
    auto data = std::make_unique<PelorinData>();
    step = "copying the keyspace";
    CopyKeyspace(*data);
    if (data->StringCount() == 0 && data->Lists.empty() && data->Hashes.empty()) {
      // With a snapshot file on disk the empty keyspace must be written too: otherwise that
      // file stays the newest and brings back, at the next start, keys deleted since.
      step = "looking for snapshot files";
      if (!BackupFilesExist()) {
        platform::WriteLine("No data to back up");
        return {SnapshotOutcome::Kind::kNothingToBackUp, {}};
      }
    }
    step = "naming the snapshot file";
    return WriteAndPublish(*data);
  } catch (const std::exception& error) {
    platform::WriteLine(std::string("Error during backup: ") + error.what());
    platform::WriteLine("Stack trace: " + platform::DescribeExceptionOrigin(error, step));
    return Failed(FailureReason(error));
  } catch (...) {
    platform::WriteLine("Error during backup: unknown error");
    platform::WriteLine(std::string("Stack trace: an exception of unknown type while ") + step);
    return Failed("unknown error");
  }
}

}  // namespace Pelorin
