#include "platform/utf8_repair.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/unicode_text.h"

namespace platform {
namespace {

// Offset of the first byte at or after `from` that is not ASCII, or the size.
std::size_t SkipAscii(std::string_view text, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

void RepairUtf8(std::string& text) {
  const std::string_view view(text);
  std::size_t i = SkipAscii(view, 0);
  // Find the first invalid byte, if any, before copying anything.
  while (i < view.size()) {
    char32_t code_point;
    bool valid;
    const std::size_t length = DecodeUtf8(view.substr(i), code_point, valid);
    if (!valid) break;
    i = SkipAscii(view, i + length);
  }
  if (i == view.size()) return;

  std::string repaired(view.substr(0, i));
  while (i < view.size()) {
    char32_t code_point;
    bool valid;
    const std::size_t length = DecodeUtf8(view.substr(i), code_point, valid);
    if (valid) {
      repaired.append(view.substr(i, length));
    } else {
      AppendUtf8(repaired, 0xFFFD);
    }
    i += length;
  }
  text = std::move(repaired);
}

}  // namespace platform
