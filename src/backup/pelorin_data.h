// The snapshot record: a private copy of the whole keyspace and the moment the copy began.
//
// Each section is kept as a flat sequence of entries whose texts live in one arena owned by the
// record, so that copying a million keys costs a few large allocations instead of two per key,
// and writing them walks memory in order. The string section, which holds most keys, is kept
// already encoded as the file holds it, in parts that separate threads fill at once, so that the
// writer only moves bytes. The keys of a section are distinct: the keyspace holds each key in
// exactly one shard of each store, and the copy takes each shard once.
//
// Thread-safety: none beyond this. A record is made, filled, written and dropped by one
// snapshot; while it is filled, each part of the string section is filled by one thread at a
// time, and nothing else of the record is touched meanwhile.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace Pelorin {

// Owns copies of texts in large blocks; a copy stays valid as long as the arena.
class TextArena {
 public:
  TextArena() = default;
  ~TextArena();
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  std::string_view Copy(std::string_view text);
  // Room for `size` bytes (at least 1), valid as long as the arena.
  char* Allocate(std::size_t size);

 private:
  // Blocks grow from a small first one, so that the many arenas of a small record stay small,
  // to large ones that are mapped whole and asked for huge pages: a snapshot of millions of keys
  // would otherwise spend much of its time faulting in fresh 4 KiB pages.
  static constexpr std::size_t kFirstBlockSize = std::size_t{64} << 10;
  static constexpr std::size_t kBlockSize = std::size_t{4} << 20;

  char* NewBlock(std::size_t size);

  struct Block {
    char* data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_size_ = kFirstBlockSize;
};

// String entries in the file's encoding (snapshot_writer.h): key text, value text, entry after
// entry. An entry is never split, so the bytes can be read back entry by entry.
class EncodedStrings {
 public:
  EncodedStrings() = default;
  EncodedStrings(EncodedStrings&&) = default;
  EncodedStrings& operator=(EncodedStrings&&) = default;

  void Add(std::string_view key, std::string_view value);
  std::size_t size() const { return count_; }

  // Calls `write(bytes)` for each run of encoded entries, in order.
  template <typename Writer>
  void ForEachRun(Writer&& write) const {
    for (const std::string_view run : runs_) write(run);
  }
  // Calls `visit(key, value)` for every entry, in order.
  void ForEach(absl::FunctionRef<void(std::string_view, std::string_view)> visit) const;

 private:
  std::unique_ptr<TextArena> bytes_ = std::make_unique<TextArena>();
  std::vector<std::string_view> runs_;  // consecutive entries in one block of bytes_
  std::size_t count_ = 0;
};

struct PelorinData {
  struct ListEntry {
    std::string_view key;
    std::size_t first;  // index of the head element in ListElements
    std::size_t count;
  };
  struct HashEntry {
    std::string_view key;
    std::size_t first;  // index of the first pair in HashFields
    std::size_t count;
  };
  using FieldValue = std::pair<std::string_view, std::string_view>;

  // Empty sections; CreatedAt is now.
  PelorinData();
  PelorinData(const PelorinData&) = delete;
  PelorinData& operator=(const PelorinData&) = delete;

  // Appends one entry, copying its texts into the record. Keys must be new to their section.
  void AddString(std::string_view key, std::string_view value);
  std::size_t StringCount() const;
  // Calls `visit(key, value)` for every string entry.
  void ForEachString(absl::FunctionRef<void(std::string_view, std::string_view)> visit) const;
  void AddList(std::string_view key, std::initializer_list<std::string_view> elements);
  void AddHash(std::string_view key, std::initializer_list<FieldValue> fields);

  // Builds a list or hash entry element by element: Begin, then Append as often as needed.
  void BeginList(std::string_view key);
  void AppendListElement(std::string_view element);
  void BeginHash(std::string_view key);
  void AppendHashField(std::string_view field, std::string_view value);

  std::vector<EncodedStrings> StringParts;  // AddString appends to the last part
  std::vector<ListEntry> Lists;
  std::vector<std::string_view> ListElements;  // every list's elements, head first, list by list
  std::vector<HashEntry> Hashes;
  std::vector<FieldValue> HashFields;  // every hash's fields, hash by hash
  std::int64_t CreatedAt;              // UTC tick count of the moment the snapshot began
  TextArena Texts;
};

}  // namespace Pelorin
