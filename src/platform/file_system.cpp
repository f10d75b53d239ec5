/*
 * Answers directory checks through stat, where any failure counts as no directory, and turns errno
 * values into exceptions.
 */
#include "platform/file_system.h"

#include <sys/stat.h>

#include <system_error>

namespace platform {

bool DirectoryExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void ThrowFileError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace platform
