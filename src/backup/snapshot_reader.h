// Reads the fields of a snapshot file (format in snapshot_writer.h), front to back.
//
// Nothing read from the file is trusted: no count or length is used to reserve memory ahead,
// so a file that promises more than it holds runs into its end, which is an error.
//
// Thread-safety: a reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace Pelorin {

// A file that is not a well-formed snapshot: it ends early, or holds a bad length or date.
class SnapshotFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Buffered input from one file. Read failures throw std::system_error, malformed contents
// SnapshotFormatError; both messages name the byte offset.
class SnapshotFileReader {
 public:
  // Large enough that the system calls cost little beside the work on each byte (a snapshot
  // of millions of keys is tens of megabytes); on the heap, not on the caller's stack.
  static constexpr std::size_t kBufferSize = std::size_t{256} << 10;

  explicit SnapshotFileReader(const std::string& path);
  ~SnapshotFileReader();
  SnapshotFileReader(const SnapshotFileReader&) = delete;
  SnapshotFileReader& operator=(const SnapshotFileReader&) = delete;

  // The creation time as a local tick count of the reader's zone.
  std::int64_t ReadCreationTime();
  std::int32_t ReadInt32();
  // A length-prefixed text; invalid UTF-8 bytes become U+FFFD.
  std::string ReadText();
  // The same into `out`, reusing its storage (no allocation once it is large enough).
  void ReadText(std::string& out);
  // The same appended to `out`, whose earlier bytes stay as they are.
  void AppendText(std::string& out);

  // Bytes of the file not yet consumed, by its size when it was opened; an upper bound for what
  // a count read from the file can really stand for.
  std::uint64_t RemainingBytes() const { return size_ > Offset() ? size_ - Offset() : 0; }

  // Bytes consumed so far.
  std::uint64_t Offset() const { return consumed_ + position_; }

 private:
  void Get(void* bytes, std::size_t size);
  // A text's length; throws SnapshotFormatError for a prefix of more than 32 bits or a length
  // beyond INT32_MAX.
  std::uint32_t ReadLengthPrefix();
  unsigned char GetByte();
  // Refills the buffer; throws at the end of the file.
  void Refill();

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t consumed_ = 0;  // bytes of the file before buffer_[0]
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace Pelorin
