// A connection's pending command lines: a first-in-first-out queue of lines exactly as received,
// each with its command class (command_class.h), read from the line once as it is queued.
//
// The bytes of all lines sit back to back in one buffer, with the end of each line in a second
// one, so queuing a line costs no heap block of its own; a batch takes the lines from the head
// of the queue with their storage, and gives the storage back once it is done with it, so a
// connection in pipeline mode reuses the same few buffers batch after batch.
//
// Thread-safety: none; a queue belongs to one connection loop, and a batch taken from it to the
// one batch that runs it (whose lines may read it from several threads at once, as they only
// read).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "server/command_class.h"

namespace Pelorin {

class LineQueue {
 public:
  LineQueue() = default;
  LineQueue(std::initializer_list<std::string_view> lines);
  LineQueue(LineQueue&&) noexcept = default;
  LineQueue& operator=(LineQueue&&) noexcept = default;
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  // Appends `line` (copied) at the tail.
  void push_back(std::string_view line);

  // The line at `index` from the head, and its class.
  std::string_view Line(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_.data() + begin, ends_[index] - begin);
  }
  const CommandClass& Class(std::size_t index) const { return classes_[index]; }
  const CommandClass& BackClass() const { return classes_.back(); }

  // Removes the first min(count, size()) lines and returns them as a queue of their own, in
  // their order; the rest stay.
  LineQueue TakeFront(std::size_t count);

  // Empties `used` and keeps its storage for the lines queued next, when this queue is empty and
  // the storage is not larger than is worth keeping.
  void Recycle(LineQueue&& used);

 private:
  // A connection keeps at most this many bytes of line storage between batches: a batch of
  // ordinary lines fits many times over, and a batch of huge lines gives its storage back.
  static constexpr std::size_t kKeptBytes = 256 * 1024;

  void Clear();

  std::string bytes_;
  std::vector<std::size_t> ends_;  // ends_[i]: one past the last byte of line i in bytes_
  std::vector<CommandClass> classes_;
};

}  // namespace Pelorin
