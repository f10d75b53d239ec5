// Writes a snapshot record as a snapshot file.
//
// File format (little-endian two's complement, no header, padding or trailer):
//   creation time   8 bytes, the date form of snapshot_date.h
//   S               int32, then S times: key text, value text
//   L               int32, then L times: key text, int32 n, n element texts (head first)
//   H               int32, then H times: key text, int32 m, m times: field text, value text
// A text is its UTF-8 byte length as a varint (platform/varint.h: low group first, 0x80 on
// every byte but the last; 1 to 5 bytes), then those bytes.
//
// Thread-safety: a writer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backup/pelorin_data.h"

namespace Pelorin {

// Buffered output to one new file of our own. Every failure throws std::system_error naming
// the file; a file that was not finished is removed, so it is either complete or gone.
class SnapshotFileWriter {
 public:
  // Large enough that the system calls cost little beside the work on each byte (a snapshot
  // of millions of keys is tens of megabytes); on the heap, not on the caller's stack.
  static constexpr std::size_t kBufferSize = std::size_t{256} << 10;

  // Removes whatever non-directory entry is named `path` (a link, not its target) and creates
  // a new regular file there.
  explicit SnapshotFileWriter(std::string path);
  ~SnapshotFileWriter();  // Closes and removes the file if Finish was not reached; never throws.
  SnapshotFileWriter(const SnapshotFileWriter&) = delete;
  SnapshotFileWriter& operator=(const SnapshotFileWriter&) = delete;

  void WriteUInt64(std::uint64_t value);
  void WriteInt32(std::int32_t value);
  void WriteText(std::string_view text);
  // Bytes already in the file's encoding.
  void WriteEncoded(std::string_view bytes) { Put(bytes.data(), bytes.size()); }

  // Writes out the buffered bytes, forces the file's contents to the storage device and closes
  // it, so that a file renamed afterwards is never seen truncated after a power loss.
  void Finish();

 private:
  void Put(const void* bytes, std::size_t size);
  void Drain();
  void WriteAll(const char* bytes, std::size_t size);

  std::string path_;
  int fd_ = -1;
  std::size_t used_ = 0;
  std::unique_ptr<char[]> buffer_;
};

// Writes `data` to a new file at `path` (see the format above) and flushes it to storage; on
// failure no file is left at `path`.
void WriteSnapshotFile(const PelorinData& data, const std::string& path);

}  // namespace Pelorin
