// The unsigned base-128 variable-length integer: seven bits a byte, the low group first, the high
// bit set on every byte but the last (so 0 to 127 take one byte, 300 is AC 02). It is the length
// prefix of the snapshot file's texts, and of the entries that the compact string table and the
// packed hash keep in memory.
//
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The most bytes a value of 32 or 64 bits takes.
inline constexpr std::size_t kMaxVarint32Bytes = 5;
inline constexpr std::size_t kMaxVarint64Bytes = 10;

// The number of bytes EncodeVarint writes for `value`.
constexpr std::size_t VarintSize(std::uint64_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Writes `value` at `out`, which has room for VarintSize(value) bytes. Returns the byte after it.
inline char* EncodeVarint(char* out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<char>((value & 0x7F) | 0x80);
  *out++ = static_cast<char>(value);
  return out;
}

// Reads a varint from memory that this process wrote with EncodeVarint, so it is neither cut
// short nor too long. Returns the byte after it.
inline const char* DecodeVarint(const char* in, std::uint64_t& value) {
  value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*in++);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return in;
  }
}

// A varint of at most 32 bits read from bytes that are not trusted (a file).
struct Varint32 {
  enum class Status {
    kComplete,   // `value` holds the number, `length` bytes long (1 to 5)
    kTruncated,  // the bytes end before the varint's last byte
    kTooLong,    // the fifth byte sets bits above 32 or announces a sixth byte
  };
  Status status;
  std::uint32_t value;
  std::size_t length;
};

// Decodes the varint at the start of `in`; looks at no more than kMaxVarint32Bytes bytes.
Varint32 DecodeVarint32(std::string_view in);

}  // namespace platform
