#include "server/line_framing.h"

#include <cstring>

namespace Pelorin {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence that `lead` starts, and the range its second byte must
// lie in (which rules out overlong forms, surrogates and values past U+10FFFF); 0 when `lead`
// starts no sequence.
struct LeadByte {
  int length;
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

// Length of the prefix of `bytes` that is well-formed UTF-8.
std::size_t WellFormedPrefix(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t size = bytes.size();
  while (i < size) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const LeadByte lead = ClassifyLead(b);
    if (lead.length == 0 || size - i < static_cast<std::size_t>(lead.length)) return i;
    const unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < lead.second_low || second > lead.second_high) return i;
    for (int k = 2; k < lead.length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return i;
    }
    i += static_cast<std::size_t>(lead.length);
  }
  return size;
}

}  // namespace

std::string DecodeWireText(std::string_view bytes) {
  std::size_t valid = WellFormedPrefix(bytes);
  if (valid == bytes.size()) return std::string(bytes);  // The usual case: one copy.

  std::string text;
  text.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    text.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    // An ill-formed sequence starts here. Its maximal subpart is the longest prefix of a
    // well-formed sequence (at least one byte); that whole subpart becomes one U+FFFD.
    const LeadByte lead = ClassifyLead(static_cast<unsigned char>(bytes[0]));
    std::size_t bad = 1;
    if (lead.length != 0 && bytes.size() > 1) {
      const unsigned char second = static_cast<unsigned char>(bytes[1]);
      if (second >= lead.second_low && second <= lead.second_high) {
        bad = 2;
        while (bad < static_cast<std::size_t>(lead.length) && bad < bytes.size() &&
               (static_cast<unsigned char>(bytes[bad]) & 0xC0) == 0x80) {
          ++bad;
        }
      }
    }
    text.append(kReplacementCharacter);
    bytes.remove_prefix(bad);
    valid = WellFormedPrefix(bytes);
  }
  return text;
}

void LineFramer::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  // Drop what has been returned before growing, so the buffer holds at most one partial line
  // plus the newest read.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

bool LineFramer::NextLine(std::string& line) {
  while (true) {
    const std::size_t size = buffer_.size();
    // A "\r" at the very end may be completed by the next read, so the search resumes on it.
    const char* data = buffer_.data();
    std::size_t end = std::string::npos;
    for (std::size_t i = scan_; i + 1 < size; ++i) {
      const void* hit = std::memchr(data + i, '\r', size - 1 - i);
      if (hit == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      if (data[i + 1] == '\n') {
        end = i;
        break;
      }
    }
    if (end == std::string::npos) {
      scan_ = size > start_ ? size - 1 : start_;
      if (start_ == size) {
        buffer_.clear();
        start_ = scan_ = 0;
      }
      return false;
    }
    const std::size_t begin = start_;
    start_ = end + 2;
    scan_ = start_;
    if (end == begin) continue;  // An empty piece between two line ends.
    line = DecodeWireText(std::string_view(data + begin, end - begin));
    return true;
  }
}

}  // namespace Pelorin
