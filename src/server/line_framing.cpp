#include "server/line_framing.h"

#include <cstring>

#include "platform/utf8.h"

namespace Pelorin {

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

namespace {

// Where the first "\r\n" of `bytes` at or after `from` begins, or npos.
std::size_t FindLineEnd(std::string_view bytes, std::size_t from) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  for (std::size_t i = from; i + 1 < size; ++i) {
    const void* hit = std::memchr(data + i, '\r', size - 1 - i);
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (data[i + 1] == '\n') return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t LineFramer::PeekLines(std::span<std::string_view> out) const {
  const std::string_view bytes(buffer_);
  std::size_t count = 0;
  std::size_t begin = start_;
  // The search for the first line resumes where NextLine's stopped; before it lies no "\r\n".
  std::size_t from = scan_;
  while (count < out.size()) {
    const std::size_t end = FindLineEnd(bytes, from);
    if (end == std::string_view::npos) break;
    if (end > begin) out[count++] = bytes.substr(begin, end - begin);
    begin = from = end + 2;
  }
  return count;
}

bool LineFramer::NextLine(std::string_view& line) {
  while (true) {
    const std::size_t size = buffer_.size();
    const char* data = buffer_.data();
    // A "\r" at the very end may be completed by the next read, so the search resumes on it.
    const std::size_t end = FindLineEnd(buffer_, scan_);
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
    line = std::string_view(data + begin, end - begin);
    if (!platform::IsWellFormedUtf8(line)) {
      repaired_ = platform::RepairedUtf8(line);
      line = repaired_;
    }
    return true;
  }
}

}  // namespace Pelorin
