#include "server/batch_replies.h"

#include <algorithm>

namespace Pelorin {
namespace {

// Room made in each chunk's buffer up front, so that the usual short replies (a status line or a
// short bulk string) fill it without growing it.
constexpr std::size_t kReservedBytesPerLine = 32;

// A reply of this many bytes or more is kept as made rather than copied into its chunk's buffer:
// copying it would cost more than the block it saves, and a batch of huge replies would be held
// twice over while it is copied.
constexpr std::size_t kLargeReplyBytes = 1024;

}  // namespace

BatchReplies::BatchReplies(std::size_t lines)
    : chunks_((lines + kLinesPerChunk - 1) / kLinesPerChunk), ends_(lines, 0) {
  for (std::size_t chunk = 0; chunk < chunks_.size(); ++chunk) {
    const std::size_t chunk_lines = std::min(kLinesPerChunk, lines - chunk * kLinesPerChunk);
    chunks_[chunk].bytes.reserve(chunk_lines * kReservedBytesPerLine);
  }
}

void BatchReplies::Set(std::size_t line, std::string&& reply) {
  Chunk& chunk = chunks_[line / kLinesPerChunk];
  if (reply.size() >= kLargeReplyBytes) {
    chunk.large.emplace_back(line, std::move(reply));
  } else {
    chunk.bytes.append(reply);
  }
  ends_[line] = chunk.bytes.size();
}

void BatchReplies::Place(std::size_t line, std::string&& reply) {
  if (reply.empty()) return;
  auto& large = chunks_[line / kLinesPerChunk].large;
  const auto at =
      std::lower_bound(large.begin(), large.end(), line,
                       [](const auto& entry, std::size_t l) { return entry.first < l; });
  large.emplace(at, line, std::move(reply));
}

std::string BatchReplies::Take(std::size_t line) {
  Chunk& chunk = chunks_[line / kLinesPerChunk];
  for (auto& [large_line, reply] : chunk.large) {
    if (large_line == line) return std::exchange(reply, std::string());
  }
  const std::size_t begin = line % kLinesPerChunk == 0 ? 0 : ends_[line - 1];
  return chunk.bytes.substr(begin, ends_[line] - begin);
}

std::size_t BatchReplies::Bytes() const {
  std::size_t total = 0;
  for (const Chunk& chunk : chunks_) {
    total += chunk.bytes.size();
    for (const auto& entry : chunk.large) total += entry.second.size();
  }
  return total;
}

void BatchReplies::Release() {
  for (Chunk& chunk : chunks_) chunk = Chunk();
  std::fill(ends_.begin(), ends_.end(), 0);
}

}  // namespace Pelorin
