// The varint codec: arbitrary bytes through the untrusted 32-bit decoder, checked against the
// format's definition read bit by bit; and the values they spell through the encoder and the
// trusted decoder and back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/varint.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "varint broken: %s\n", what);
    std::abort();
  }
}

// The definition: groups of seven bits, low first, while the high bit is set; the number must
// fit 32 bits in at most five bytes.
platform::Varint32 Reference(std::string_view in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    if (i == in.size()) return {platform::Varint32::Status::kTruncated, 0, 0};
    const auto byte = static_cast<unsigned char>(in[i]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (value > 0xFFFFFFFF) return {platform::Varint32::Status::kTooLong, 0, 0};
      return {platform::Varint32::Status::kComplete, static_cast<std::uint32_t>(value), i + 1};
    }
  }
  return {platform::Varint32::Status::kTooLong, 0, 0};
}

void RoundTrip(std::uint64_t value) {
  char out[platform::kMaxVarint64Bytes];
  const char* end = platform::EncodeVarint(out, value);
  const auto size = static_cast<std::size_t>(end - out);
  Check(size == platform::VarintSize(value), "size differs from the bytes written");
  Check(size >= 1 && size <= platform::kMaxVarint64Bytes, "size out of range");
  for (std::size_t i = 0; i + 1 < size; ++i) {
    Check((static_cast<unsigned char>(out[i]) & 0x80) != 0, "a middle byte ends the varint");
  }
  Check((static_cast<unsigned char>(out[size - 1]) & 0x80) == 0, "the last byte goes on");
  Check(size == 1 || out[size - 1] != 0, "not the shortest form");
  std::uint64_t decoded = 0;
  Check(platform::DecodeVarint(out, decoded) == end, "trusted decoder stops elsewhere");
  Check(decoded == value, "trusted decoder reads another value");
  if (value <= 0xFFFFFFFF) {
    const platform::Varint32 read = platform::DecodeVarint32(std::string_view(out, size));
    Check(read.status == platform::Varint32::Status::kComplete && read.value == value &&
              read.length == size,
          "32-bit decoder refuses what the encoder wrote");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Every suffix, the empty one included.
  for (std::size_t start = 0; start <= bytes.size(); ++start) {
    const std::string_view rest = bytes.substr(start);
    const platform::Varint32 read = platform::DecodeVarint32(rest);
    const platform::Varint32 expected = Reference(rest);
    Check(read.status == expected.status, "status differs from the definition");
    if (read.status == platform::Varint32::Status::kComplete) {
      Check(read.value == expected.value && read.length == expected.length,
            "value or length differs from the definition");
      RoundTrip(read.value);
    }
  }
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t value;
    std::memcpy(&value, bytes.data() + i, 8);
    RoundTrip(value);
    RoundTrip(value >> (value & 63));
  }
  return 0;
}
