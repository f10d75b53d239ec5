// Builds snapshot files byte by byte for loader tests, and fills the keyspace for writer
// tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace testing_support {

// Appends the fields of a snapshot file in their wire form.
class SnapshotBytes {
 public:
  SnapshotBytes& Date(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  SnapshotBytes& Int32(std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(bits >> (8 * i)));
    return *this;
  }
  SnapshotBytes& Text(std::string_view text) {
    std::uint32_t length = static_cast<std::uint32_t>(text.size());
    do {
      unsigned char group = length & 0x7F;
      length >>= 7;
      if (length != 0) group |= 0x80;
      bytes_.push_back(static_cast<char>(group));
    } while (length != 0);
    bytes_.append(text);
    return *this;
  }
  SnapshotBytes& Raw(std::initializer_list<int> values) {
    for (int v : values) bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace testing_support
