/*
 * Checks the varint encoder, the size function and both decoders against byte strings written out
 * by hand. The first test gives the decoders the expected bytes, not the encoder's output, so a
 * mistake made alike in both directions cannot cancel out. The second covers 32-bit input that
 * ends early, is longer than needed or does not fit.
 */
#include "platform/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace {

// Takes a count from the list rather than a terminator, so zero bytes are kept: Bytes({0x00}) has
// length 1.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(VarintTest, EncodesSevenBitGroupsLowFirst) {
  struct Case {
    std::uint64_t value;
    std::string bytes;
  };
  // For example, 300 is 2 * 128 + 44: the low group 44 (0x2C) goes first with its high bit set,
  // giving 0xAC, then 0x02.
  const std::vector<Case> cases = {
      {0, Bytes({0x00})},
      {1, Bytes({0x01})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x01})},
      {300, Bytes({0xAC, 0x02})},
      {16383, Bytes({0xFF, 0x7F})},
      {16384, Bytes({0x80, 0x80, 0x01})},
      {(1u << 28) - 1, Bytes({0xFF, 0xFF, 0xFF, 0x7F})},
      {1u << 28, Bytes({0x80, 0x80, 0x80, 0x80, 0x01})},
      {0x7FFFFFFF, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x07})},
      {0xFFFFFFFF, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {std::numeric_limits<std::uint64_t>::max(),
       Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    char out[platform::kMaxVarint64Bytes];
    char* end = platform::EncodeVarint(out, c.value);
    EXPECT_EQ(std::string(out, end), c.bytes) << c.value;
    EXPECT_EQ(platform::VarintSize(c.value), c.bytes.size()) << c.value;
    // Starts at 1 so that the row for 0 shows that the decoder writes its result.
    std::uint64_t decoded = 1;
    EXPECT_EQ(platform::DecodeVarint(c.bytes.data(), decoded), c.bytes.data() + c.bytes.size());
    EXPECT_EQ(decoded, c.value);
    if (c.value <= 0xFFFFFFFF) {
      // The extra bytes check that decoding stops at the varint's own end and that length leaves
      // them out.
      const platform::Varint32 read = platform::DecodeVarint32(c.bytes + "tail");
      EXPECT_EQ(read.status, platform::Varint32::Status::kComplete) << c.value;
      EXPECT_EQ(read.value, c.value);
      EXPECT_EQ(read.length, c.bytes.size());
    }
  }
}

TEST(VarintTest, Decoding32BitsFromUntrustedBytes) {
  using Status = platform::Varint32::Status;
  struct Case {
    const char* name;
    std::string bytes;
    Status status;
    std::uint32_t value;
    std::size_t length;
  };
  // Four bytes carry 28 bits, so the fifth may add only four more: 0x0F is its largest value, and
  // 0x10 would already be bit 32.
  const std::vector<Case> cases = {
      {"nothing", "", Status::kTruncated, 0, 0},
      {"cut after one byte", Bytes({0x80}), Status::kTruncated, 0, 0},
      {"cut after four bytes", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), Status::kTruncated, 0, 0},
      {"longest form of 0", Bytes({0x80, 0x80, 0x80, 0x80, 0x00}), Status::kComplete, 0, 5},
      {"fifth byte sets bit 32", Bytes({0x80, 0x80, 0x80, 0x80, 0x10}), Status::kTooLong, 0, 0},
      {"fifth byte announces a sixth", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x00}),
       Status::kTooLong, 0, 0},
  };
  for (const Case& c : cases) {
    const platform::Varint32 read = platform::DecodeVarint32(c.bytes);
    EXPECT_EQ(read.status, c.status) << c.name;
    // The zeros in the other rows are fillers and are not compared.
    if (c.status == Status::kComplete) {
      EXPECT_EQ(read.value, c.value) << c.name;
      EXPECT_EQ(read.length, c.length) << c.name;
    }
  }
}

}  // namespace
