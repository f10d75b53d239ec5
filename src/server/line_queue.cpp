#include "server/line_queue.h"

#include <algorithm>
#include <utility>

namespace Pelorin {

LineQueue::LineQueue(std::initializer_list<std::string_view> lines) {
  for (const std::string_view line : lines) push_back(line);
}

void LineQueue::push_back(std::string_view line) {
  classes_.push_back(ClassifyCommandLine(line));
  bytes_.append(line);
  ends_.push_back(bytes_.size());
}

LineQueue LineQueue::TakeFront(std::size_t count) {
  if (count == 0) return LineQueue();
  if (count >= size()) return std::exchange(*this, LineQueue());
  // Only a queue that holds more than one batch gets here, which the connection loop never
  // lets happen: the lines taken are copied out and the rest moved to the front.
  LineQueue taken;
  const std::size_t split = ends_[count - 1];
  taken.bytes_.assign(bytes_, 0, split);
  taken.ends_.assign(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(count));
  taken.classes_.assign(classes_.begin(), classes_.begin() + static_cast<std::ptrdiff_t>(count));
  bytes_.erase(0, split);
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(count));
  for (std::size_t& end : ends_) end -= split;
  classes_.erase(classes_.begin(), classes_.begin() + static_cast<std::ptrdiff_t>(count));
  return taken;
}

void LineQueue::Recycle(LineQueue&& used) {
  if (!empty() || used.bytes_.capacity() > kKeptBytes ||
      used.bytes_.capacity() <= bytes_.capacity()) {
    return;
  }
  used.Clear();
  *this = std::move(used);
}

void LineQueue::Clear() {
  bytes_.clear();
  ends_.clear();
  classes_.clear();
}

}  // namespace Pelorin
