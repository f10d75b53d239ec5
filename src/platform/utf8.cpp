#include "platform/utf8.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace platform {
namespace {

// What a first byte promises: the length of the sequence it starts and the range its second
// byte must lie in, which rules out overlong forms, surrogates and values past U+10FFFF. Length
// 0 when the byte starts no sequence (a continuation byte, C0, C1, F5 to FF).
struct LeadByte {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

LeadByte ClassifyLead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The number of bytes at the start of `text` (not empty, first byte not ASCII) that form one
// well-formed sequence, or 0 when they do not; then `subpart` is the maximal ill-formed subpart's
// length.
std::size_t MultiByteSequence(std::string_view text, std::size_t& subpart) {
  const LeadByte lead = ClassifyLead(static_cast<unsigned char>(text[0]));
  subpart = 1;
  if (lead.length == 0 || text.size() < 2) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < lead.second_low || second > lead.second_high) return 0;
  std::size_t length = 2;
  while (length < lead.length && length < text.size() &&
         IsContinuation(static_cast<unsigned char>(text[length]))) {
    ++length;
  }
  if (length == lead.length) return length;
  subpart = length;
  return 0;
}

// Offset of the first byte at or after `from` that is not ASCII, or the size; eight bytes a step.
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

std::size_t DecodeUtf8(std::string_view text, char32_t& code_point, bool& valid) {
  valid = false;
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    code_point = b0;
    valid = true;
    return 1;
  }
  std::size_t subpart = 0;
  const std::size_t length = MultiByteSequence(text, subpart);
  if (length == 0) return subpart;
  // The lead byte keeps 7 - length bits; each continuation byte adds 6.
  char32_t value = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  code_point = value;
  valid = true;
  return length;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t WellFormedUtf8Prefix(std::string_view text) {
  std::size_t i = SkipAscii(text, 0);
  while (i < text.size()) {
    std::size_t subpart = 0;
    const std::size_t length = MultiByteSequence(text.substr(i), subpart);
    if (length == 0) return i;
    i = SkipAscii(text, i + length);
  }
  return i;
}

std::string RepairedUtf8(std::string_view bytes) {
  std::size_t valid = WellFormedUtf8Prefix(bytes);
  if (valid == bytes.size()) return std::string(bytes);

  std::string text;
  text.reserve(bytes.size() + 8);
  while (true) {
    text.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) return text;
    std::size_t subpart = 0;
    MultiByteSequence(bytes, subpart);
    text.append(kReplacementCharacter);
    bytes.remove_prefix(subpart);
    valid = WellFormedUtf8Prefix(bytes);
  }
}

}  // namespace platform
