// The replies to the lines of one run of a batch, kept by chunk: the lines of a run are handed
// out in chunks of kLinesPerChunk, and the short replies of a chunk are appended back to back to
// one buffer of that chunk, with where each line's reply ends. A batch of 1000 lines so holds a
// few dozen buffers rather than a string per line, and its replies leave in a few large copies.
// A large reply is not copied into the buffer but kept as it was made, beside it.
//
// Thread-safety: the threads that run a run's chunks at once each touch only their own chunk
// (its buffers and the ends of its lines), which are distinct objects; everything else is for
// the one coroutine that owns the replies, once no chunk runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Pelorin {

// Lines are handed out in chunks of this many: a claim costs one atomic increment, and small
// chunks let every thread that joins find work.
inline constexpr std::size_t kLinesPerChunk = 16;

class BatchReplies {
 public:
  explicit BatchReplies(std::size_t lines);
  BatchReplies(BatchReplies&&) noexcept = default;
  BatchReplies& operator=(BatchReplies&&) noexcept = default;
  BatchReplies(const BatchReplies&) = delete;
  BatchReplies& operator=(const BatchReplies&) = delete;

  std::size_t Lines() const { return ends_.size(); }
  std::size_t Chunks() const { return chunks_.size(); }

  // Makes `reply` the reply to `line`. Once a line of a chunk is set, every later line of that
  // chunk is set too, in their order, each once: a line left without a reply gets an empty one.
  void Set(std::size_t line, std::string&& reply);

  // Gives `line`, whose reply is empty so far, the reply `reply` after the chunk has run.
  void Place(std::size_t line, std::string&& reply);

  // The reply to `line`, moved out when it is kept apart: for replies that are read once, line
  // by line, instead of drained.
  std::string Take(std::size_t line);

  // The bytes of all replies together.
  std::size_t Bytes() const;

  // Calls `sink(std::string_view)` with the replies in line order, a piece at a time, and lets
  // each piece go once it has been handed over; afterwards every reply is empty.
  template <typename Sink>
  void Drain(Sink sink);

  // Lets every reply go; the replies are then all empty.
  void Release();

 private:
  struct Chunk {
    std::string bytes;                                       // the short replies, back to back
    std::vector<std::pair<std::size_t, std::string>> large;  // (line, reply), in line order
  };

  std::vector<Chunk> chunks_;
  // ends_[i]: the bytes of the chunk's short replies up to and including line i's.
  std::vector<std::size_t> ends_;
};

template <typename Sink>
void BatchReplies::Drain(Sink sink) {
  for (Chunk& chunk : chunks_) {
    const std::string_view bytes = chunk.bytes;
    std::size_t done = 0;
    for (auto& [line, reply] : chunk.large) {
      sink(bytes.substr(done, ends_[line] - done));
      done = ends_[line];
      sink(std::string_view(reply));
      std::string().swap(reply);
    }
    sink(bytes.substr(done));
    std::string().swap(chunk.bytes);
    std::vector<std::pair<std::size_t, std::string>>().swap(chunk.large);
  }
  std::fill(ends_.begin(), ends_.end(), 0);
}

}  // namespace Pelorin
