#include "backup/snapshot_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/console.h"
#include "platform/date_time.h"
#include "platform/file_system.h"
#include "server/settings.h"

namespace Pelorin {
namespace {

struct WriteTime {
  std::int64_t seconds;      // since the Unix epoch
  std::int64_t nanoseconds;  // 0 to 999999999
  friend auto operator<=>(const WriteTime&, const WriteTime&) = default;
};

// The time given to a file that vanished between the listing and the reading of its time:
// 1601-01-01 00:00 UTC, a fixed point of the newest-first order, 134,774 days of 86,400 s
// before the Unix epoch. It lies before the earliest time ext4 and XFS can store
// (1901-12-13), so on them a vanished file sorts after every real one; a file dated earlier
// still, which tmpfs or btrfs can hold, sorts before it.
constexpr WriteTime kVanishedFileTime{-11'644'473'600LL, 0};

struct ListedFile {
  std::string name;
  WriteTime write_time;
};

// The snapshot file set, newest first. Throws std::system_error when the directory cannot be
// listed or a file's time cannot be read for a reason other than the file's absence.
std::vector<ListedFile> ListBackupFilesNewestFirst() {
  const std::string directory(BackupDirectory);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), &::closedir);
  if (!dir) {
    throw std::system_error(errno, std::generic_category(),
                            "Could not list directory '" + directory + "'");
  }
  std::vector<ListedFile> files;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Could not list directory '" + directory + "'");
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (!IsBackupFileName(name)) continue;
    const std::string path = BackupFilePath(name);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(),
                                "Could not read the time of '" + path + "'");
      }
      // Gone since the listing; a directory entry of that name is left out as before.
      if (entry->d_type == DT_REG) files.push_back({std::string(name), kVanishedFileTime});
      continue;
    }
    if (!S_ISREG(info.st_mode)) continue;
    files.push_back({std::string(name), WriteTime{info.st_mtim.tv_sec, info.st_mtim.tv_nsec}});
  }
  // File times are only as fine as the file system's clock tick, so two snapshots written in
  // quick succession can share one. The listing is therefore taken in descending name order
  // (the server's names carry their time stamp), which makes the later of two such snapshots
  // the newer one instead of leaving it to the directory's internal order.
  std::sort(files.begin(), files.end(),
            [](const ListedFile& a, const ListedFile& b) { return a.name > b.name; });
  std::stable_sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
    return a.write_time > b.write_time;
  });
  return files;
}

std::string MessageOf(const std::exception& error) { return error.what(); }

}  // namespace

std::string BackupFileName(std::int64_t local_ticks) {
  std::string name(BackupFilePrefix);
  name.push_back('_');
  name.append(platform::FormatCompactStamp(local_ticks));
  name.append(BackupFileExtension);
  return name;
}

std::string BackupFilePath(std::string_view file_name) {
  std::string path(BackupDirectory);
  path.push_back('/');
  path.append(file_name);
  return path;
}

bool IsBackupFileName(std::string_view file_name) {
  return file_name.size() >= BackupFilePrefix.size() + BackupFileExtension.size() &&
         file_name.starts_with(BackupFilePrefix) && file_name.ends_with(BackupFileExtension);
}

std::optional<std::string> GetMostRecentBackupFile() {
  if (!platform::DirectoryExists(std::string(BackupDirectory))) return std::nullopt;
  try {
    const std::vector<ListedFile> files = ListBackupFilesNewestFirst();
    if (files.empty()) return std::nullopt;
    return BackupFilePath(files.front().name);
  } catch (const std::exception& error) {
    platform::WriteLine("Error accessing backup files: " + MessageOf(error));
    return std::nullopt;
  }
}

bool BackupFilesExist() {
  if (!platform::DirectoryExists(std::string(BackupDirectory))) return false;
  try {
    return !ListBackupFilesNewestFirst().empty();
  } catch (const std::exception&) {
    return true;
  }
}

void RotateBackupFiles(std::string_view just_written) {
  if (!platform::DirectoryExists(std::string(BackupDirectory))) return;
  try {
    std::vector<ListedFile> files = ListBackupFilesNewestFirst();
    // The file just written goes first, so that it is kept however its time compares.
    const auto written = std::find_if(files.begin(), files.end(), [&](const ListedFile& file) {
      return !just_written.empty() && file.name == just_written;
    });
    if (written != files.end()) std::rotate(files.begin(), written, written + 1);
    const auto keep = static_cast<std::size_t>(std::max<std::int32_t>(MaxBackupFiles, 0));
    for (std::size_t i = keep; i < files.size(); ++i) {
      const std::string path = BackupFilePath(files[i].name);
      try {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          throw std::system_error(errno, std::generic_category(), "Could not delete");
        }
        platform::WriteLine("Deleted old backup file: " + files[i].name);
      } catch (const std::exception& error) {
        platform::WriteLine("Error deleting old backup file " + path + ": " + MessageOf(error));
      }
    }
  } catch (const std::exception& error) {
    platform::WriteLine("Error during backup rotation: " + MessageOf(error));
  }
}

}  // namespace Pelorin
