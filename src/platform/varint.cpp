#include "platform/varint.h"

namespace platform {

Varint32 DecodeVarint32(std::string_view in) {
  constexpr std::size_t kLast = kMaxVarint32Bytes - 1;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kLast; ++i) {
    if (i == in.size()) return {Varint32::Status::kTruncated, 0, 0};
    const auto byte = static_cast<unsigned char>(in[i]);
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return {Varint32::Status::kComplete, value, i + 1};
  }
  if (in.size() == kLast) return {Varint32::Status::kTruncated, 0, 0};
  // The fifth byte carries bits 28 to 31 only, and nothing follows it.
  const auto byte = static_cast<unsigned char>(in[kLast]);
  if (byte > 0x0F) return {Varint32::Status::kTooLong, 0, 0};
  return {Varint32::Status::kComplete, value | static_cast<std::uint32_t>(byte) << 28,
          kMaxVarint32Bytes};
}

}  // namespace platform
