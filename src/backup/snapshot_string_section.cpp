#include "backup/snapshot_string_section.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/parallel_for.h"
#include "platform/processor_count.h"
#include "server/keyspace.h"

namespace Pelorin {
namespace {

// A batch this large keeps thread start-ups and hand-overs rare, and its memory (two batches
// live at once) small beside the keys it holds.
constexpr std::size_t kBatchEntries = std::size_t{1} << 17;
constexpr std::size_t kBatchBytes = std::size_t{8} << 20;
constexpr std::size_t kPrefetchDistance = 8;

// Parsed entries whose key and value texts lie back to back in one buffer, listed by shard.
class StringBatch {
 public:
  // Reads one entry and files it under its key's shard.
  void Read(SnapshotFileReader& in) {
    const std::size_t offset = bytes_.size();
    in.AppendText(bytes_);
    const std::size_t key_size = bytes_.size() - offset;
    in.AppendText(bytes_);
    const std::string_view key(bytes_.data() + offset, key_size);
    by_shard_[ShardIndex(key)].push_back({offset, key_size, bytes_.size() - offset - key_size});
    ++entries_;
  }

  bool Full() const { return entries_ >= kBatchEntries || bytes_.size() >= kBatchBytes; }
  bool Empty() const { return entries_ == 0; }

  void InsertShard(std::size_t shard) const {
    const std::vector<Entry>& entries = by_shard_[shard];
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // A shard's entries lie scattered over the batch, each on a line of its own that another
      // thread wrote: ask for the line a few entries ahead so that it is there when needed.
      if (i + kPrefetchDistance < entries.size()) {
        __builtin_prefetch(bytes_.data() + entries[i + kPrefetchDistance].offset);
      }
      const Entry& entry = entries[i];
      const char* key = bytes_.data() + entry.offset;
      StringStoreRestoreInShard(shard, std::string_view(key, entry.key_size),
                                std::string_view(key + entry.key_size, entry.value_size));
    }
  }

  // Empties the batch but keeps its storage for the next one.
  void Clear() {
    bytes_.clear();
    for (std::vector<Entry>& entries : by_shard_) entries.clear();
    entries_ = 0;
  }

 private:
  struct Entry {
    std::size_t offset;  // of the key in bytes_; the value follows it
    std::size_t key_size;
    std::size_t value_size;
  };
  std::string bytes_;
  std::array<std::vector<Entry>, kShardCount> by_shard_;
  std::size_t entries_ = 0;
};

// Inserts one batch on a thread of its own (which fans out over the shards), so that the next
// batch can be parsed meanwhile; or, given one thread, on the caller's.
class BatchInserter {
 public:
  explicit BatchInserter(std::size_t threads) : threads_(threads) {}
  ~BatchInserter() { Wait(); }  // never leaves a thread reading a batch that goes away

  void Start(const StringBatch& batch) {
    if (threads_ == 1) {
      InsertAll(batch);
      return;
    }
    thread_ = std::jthread([this, &batch] { InsertAll(batch); });
  }

  // Waits for the batch being inserted, if any, and rethrows what its insertion threw.
  void Finish() {
    Wait();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void InsertAll(const StringBatch& batch) {
    try {
      platform::ParallelFor(kShardCount, threads_,
                            [&batch](std::size_t shard) { batch.InsertShard(shard); });
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

  std::size_t threads_;
  std::jthread thread_;
  std::exception_ptr error_;  // written by thread_ (if any), read after it has joined
};

}  // namespace

void LoadStringSection(SnapshotFileReader& in, std::int32_t count,
                       absl::FunctionRef<void(std::int32_t)> on_entry) {
  if (count <= 0) return;
  const std::uint64_t entries =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(count), in.RemainingBytes() / 2);
  StringStoreReserve(static_cast<std::size_t>(entries));

  // Declared before the inserter, which is destroyed (and joined) first. A section that fits
  // one batch is stored on this thread: threads would cost more than they save.
  std::array<StringBatch, 2> batches;
  BatchInserter inserter(entries <= kBatchEntries ? 1 : platform::UsableProcessorCount());
  std::size_t filling = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    on_entry(i);
    batches[filling].Read(in);
    if (batches[filling].Full() || i + 1 == count) {
      inserter.Finish();
      inserter.Start(batches[filling]);
      filling ^= 1;
      batches[filling].Clear();
    }
  }
  inserter.Finish();
}

}  // namespace Pelorin
