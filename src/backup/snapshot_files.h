// The snapshot files on disk: their names, which files count as snapshot files, the choice of
// the newest one and the rotation of old ones.
//
// A snapshot file lies directly in BackupDirectory and is a file (not a directory) named
// BackupFilePrefix + anything + BackupFileExtension, compared exactly as to case; a name with
// ".tmp" behind it is a snapshot being written and never one of them. Files are ordered newest
// first by last-write time (nanosecond resolution, a stable sort, so equal times keep the
// directory's listing order); the names' own time stamps play no part.
//
// Thread-safety: RotateBackupFiles runs only inside a snapshot, under the backup lock;
// GetMostRecentBackupFile only at start-up. Both report their failures on the console and
// never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Pelorin {

// prefix "_" yyyyMMdd_HHmmss extension, for the local tick count `local_ticks`.
std::string BackupFileName(std::int64_t local_ticks);

// BackupDirectory "/" `file_name`.
std::string BackupFilePath(std::string_view file_name);

// Whether `file_name` has the form of a snapshot file name.
bool IsBackupFileName(std::string_view file_name);

// The path (directory "/" name) of the newest snapshot file, or nothing.
std::optional<std::string> GetMostRecentBackupFile();

// Whether BackupDirectory holds a snapshot file; also true when the directory exists but
// cannot be listed, since an older snapshot may then be there. Prints nothing.
bool BackupFilesExist();

// Deletes all but the MaxBackupFiles newest snapshot files, reporting each deletion. The file
// named `just_written` (a name in BackupDirectory, when given) is always kept and counts as
// one of them, whatever its write time: a clock that was stepped back can leave older files
// with later times.
void RotateBackupFiles(std::string_view just_written = {});

}  // namespace Pelorin
