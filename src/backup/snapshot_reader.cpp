/*
 * Decodes the integers, date and texts of a snapshot file through one refillable buffer. Every
 * read takes bytes at position_ and calls Refill only when it needs a byte and none is left, so a
 * file that ends exactly after its last field raises no error. consumed_ + position_ is the file
 * offset throughout, which the error messages rely on. The fields carry no type marks, so the
 * caller must ask for them in the order they were written.
 */
#include "backup/snapshot_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "backup/snapshot_date.h"
#include "platform/utf8.h"
#include "platform/varint.h"

namespace Pelorin {

SnapshotFileReader::SnapshotFileReader(const std::string& path)
    : buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "Could not open '" + path + "'");
  }
  struct stat info;
  // If the size cannot be had, size_ stays 0 and RemainingBytes gives 0; reading still works,
  // since the end is found by read itself.
  if (::fstat(fd_, &info) == 0 && info.st_size > 0)
    size_ = static_cast<std::uint64_t>(info.st_size);
}

SnapshotFileReader::~SnapshotFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Call only when position_ equals filled_, as unread bytes would be lost. The counters move before
// the read, so Offset keeps its value even when this throws: 0 + 262144 becomes 262144 + 0.
void SnapshotFileReader::Refill() {
  consumed_ += filled_;
  position_ = 0;
  filled_ = 0;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.get(), kBufferSize);
    if (got > 0) {
      filled_ = static_cast<std::size_t>(got);
      return;
    }
    if (got == 0) {
      throw SnapshotFormatError("Unexpected end of file at offset " + std::to_string(consumed_));
    }
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(),
                              "Could not read at offset " + std::to_string(consumed_));
    }
  }
}

unsigned char SnapshotFileReader::GetByte() {
  if (position_ == filled_) Refill();
  return static_cast<unsigned char>(buffer_[position_++]);
}

void SnapshotFileReader::Get(void* bytes, std::size_t size) {
  char* out = static_cast<char*>(bytes);
  while (size > 0) {
    if (position_ == filled_) Refill();
    const std::size_t chunk = std::min(size, filled_ - position_);
    std::memcpy(out, buffer_.get() + position_, chunk);
    position_ += chunk;
    out += chunk;
    size -= chunk;
  }
}

std::int64_t SnapshotFileReader::ReadCreationTime() {
  unsigned char bytes[8];
  Get(bytes, sizeof bytes);
  std::uint64_t value = 0;
  // Lowest byte first in the file: 01 02 followed by six zeros gives 0x0201, or 513.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  const std::optional<std::int64_t> local = DecodeSnapshotDate(value);
  if (!local) {
    // Room for "0x", 16 digits and the closing null.
    char hex[19];
    std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(value));
    throw SnapshotFormatError(std::string("Invalid creation time ") + hex + " at offset 0");
  }
  return *local;
}

std::int32_t SnapshotFileReader::ReadInt32() {
  unsigned char bytes[4];
  Get(bytes, sizeof bytes);
  // Each byte is widened before its shift, so a top byte of 0x80 or more never shifts into an
  // int's sign bit. FF FF FF FF gives -1.
  const std::uint32_t bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                             std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  return static_cast<std::int32_t>(bits);
}

std::string SnapshotFileReader::ReadText() {
  std::string text;
  ReadText(text);
  return text;
}

std::uint32_t SnapshotFileReader::ReadLengthPrefix() {
  const std::uint64_t start = Offset();
  platform::Varint32 prefix =
      platform::DecodeVarint32(std::string_view(buffer_.get() + position_, filled_ - position_));
  if (prefix.status == platform::Varint32::Status::kTruncated) {
    // The prefix runs past the buffer: take it byte by byte, refilling on the way.
    char bytes[platform::kMaxVarint32Bytes];
    // position_ has not moved yet, so this starts again at the prefix's first byte; if that is the
    // last byte in the buffer, the second GetByte refills.
    std::size_t got = 0;
    do {
      bytes[got++] = static_cast<char>(GetByte());
      prefix = platform::DecodeVarint32(std::string_view(bytes, got));
    } while (prefix.status == platform::Varint32::Status::kTruncated);
  } else {
    position_ += prefix.length;
  }
  if (prefix.status == platform::Varint32::Status::kTooLong) {
    throw SnapshotFormatError("Invalid text length prefix at offset " + std::to_string(start));
  }
  // A text's length is a signed 32-bit count in the format.
  if (prefix.value > static_cast<std::uint32_t>(INT32_MAX)) {
    throw SnapshotFormatError("Negative text length at offset " + std::to_string(start));
  }
  return prefix.value;
}

void SnapshotFileReader::ReadText(std::string& text) {
  text.clear();
  AppendText(text);
}

void SnapshotFileReader::AppendText(std::string& text) {
  const std::uint32_t length = ReadLengthPrefix();
  const std::size_t start = text.size();
  // A length of 0 always ends up here, so an empty text at the very end of the file needs no
  // refill.
  if (filled_ - position_ >= length) {
    // The usual case: the whole text is already in the buffer.
    text.append(buffer_.get() + position_, length);
    position_ += length;
  } else {
    // Grows only by bytes really read, so a false length cannot make us allocate ahead.
    std::size_t remaining = length;
    while (remaining > 0) {
      if (position_ == filled_) Refill();
      // With 1000 bytes left and full refills, a text of 300000 bytes comes in chunks of 1000,
      // 262144 and 36856.
      const std::size_t chunk = std::min(remaining, filled_ - position_);
      text.append(buffer_.get() + position_, chunk);
      position_ += chunk;
      remaining -= chunk;
    }
  }
  // Checked only when complete, because a character may be split between two chunks. Repair can
  // change the size (a lone FF becomes three bytes), so callers must measure the text after the
  // call, not by its prefix.
  const std::string_view added = std::string_view(text).substr(start);
  if (!platform::IsWellFormedUtf8(added))
    text.replace(start, length, platform::RepairedUtf8(added));
}

}  // namespace Pelorin
