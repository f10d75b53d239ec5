#include "backup/snapshot_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "backup/snapshot_date.h"
#include "platform/file_system.h"
#include "platform/varint.h"

namespace Pelorin {
namespace {

// The counts of the format are signed 32-bit; a section or list that outgrows them cannot be
// written faithfully.
std::int32_t CountOf(std::size_t size, const std::string& path) {
  if (size > static_cast<std::size_t>(INT32_MAX))
    platform::ThrowFileError(EOVERFLOW, "Too many entries for '" + path + "'");
  return static_cast<std::int32_t>(size);
}

}  // namespace

SnapshotFileWriter::SnapshotFileWriter(std::string path)
    : path_(std::move(path)), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {
  // Whatever has the name already (a temporary file left by a snapshot that died, or a link
  // planted to make us write elsewhere) goes first; unlink removes a link, never its target.
  // The new file is then created, never opened: a link or file that appears meanwhile makes
  // the open fail instead of being written through.
  ::unlink(path_.c_str());
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) platform::ThrowFileError(errno, "Could not create '" + path_ + "'");
}

SnapshotFileWriter::~SnapshotFileWriter() {
  // Finish was not reached or failed: the cut file would only hold the disk's space.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

void SnapshotFileWriter::WriteUInt64(std::uint64_t value) {
  unsigned char bytes[8];
  // Lowest byte first: 0x0102 is stored as 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  Put(bytes, sizeof bytes);
}

void SnapshotFileWriter::WriteInt32(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  Put(bytes, sizeof bytes);
}

void SnapshotFileWriter::WriteText(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    platform::ThrowFileError(EOVERFLOW, "Text too long for '" + path_ + "'");
  }
  char prefix[platform::kMaxVarint32Bytes];
  Put(prefix, static_cast<std::size_t>(platform::EncodeVarint(prefix, text.size()) - prefix));
  Put(text.data(), text.size());
}

void SnapshotFileWriter::Put(const void* bytes, std::size_t size) {
  if (size == 0) return;  // An empty text may have no storage at all.
  const char* data = static_cast<const char*>(bytes);
  if (size <= kBufferSize - used_) {
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return;
  }
  const std::size_t head = kBufferSize - used_;
  std::memcpy(buffer_.get() + used_, data, head);
  used_ = kBufferSize;
  Drain();
  data += head;
  size -= head;
  // Whole buffers of a long text go straight to the file.
  const std::size_t direct = size - size % kBufferSize;
  if (direct > 0) WriteAll(data, direct);
  std::memcpy(buffer_.get(), data + direct, size - direct);
  used_ = size - direct;
}

void SnapshotFileWriter::Drain() {
  WriteAll(buffer_.get(), used_);
  used_ = 0;
}

void SnapshotFileWriter::WriteAll(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      platform::ThrowFileError(errno, "Could not write '" + path_ + "'");
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

void SnapshotFileWriter::Finish() {
  Drain();
  if (::fsync(fd_) != 0) platform::ThrowFileError(errno, "Could not flush '" + path_ + "'");
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path_.c_str());
    platform::ThrowFileError(error, "Could not close '" + path_ + "'");
  }
}

void WriteSnapshotFile(const PelorinData& data, const std::string& path) {
  SnapshotFileWriter out(path);
  out.WriteUInt64(EncodeSnapshotDate(data.CreatedAt));

  out.WriteInt32(CountOf(data.StringCount(), path));
  for (const EncodedStrings& part : data.StringParts) {
    part.ForEachRun([&out](std::string_view run) { out.WriteEncoded(run); });
  }

  out.WriteInt32(CountOf(data.Lists.size(), path));
  for (const PelorinData::ListEntry& entry : data.Lists) {
    out.WriteText(entry.key);
    out.WriteInt32(CountOf(entry.count, path));
    for (std::size_t i = 0; i < entry.count; ++i) out.WriteText(data.ListElements[entry.first + i]);
  }

  out.WriteInt32(CountOf(data.Hashes.size(), path));
  for (const PelorinData::HashEntry& entry : data.Hashes) {
    out.WriteText(entry.key);
    out.WriteInt32(CountOf(entry.count, path));
    for (std::size_t i = 0; i < entry.count; ++i) {
      const auto& [field, value] = data.HashFields[entry.first + i];
      out.WriteText(field);
      out.WriteText(value);
    }
  }
  out.Finish();
}

}  // namespace Pelorin
