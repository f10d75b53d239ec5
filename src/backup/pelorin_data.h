// The snapshot record: a private copy of the whole keyspace and the moment the copy began.
//
// Each section is kept as a flat sequence of entries whose texts live in one arena owned by the
// record, so that copying a million keys costs a few large allocations instead of two per key,
// and writing them walks memory in order. The keys of a section are distinct: the keyspace
// holds each key in exactly one shard of each store, and the copy takes each shard once.
//
// Thread-safety: none needed. A record is made, filled, written and dropped by one snapshot on
// one thread; no other thread ever sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

 private:
  // Blocks are mapped whole and asked for huge pages: a snapshot of millions of keys would
  // otherwise spend much of its time faulting in fresh 4 KiB pages.
  static constexpr std::size_t kBlockSize = std::size_t{4} << 20;

  char* NewBlock(std::size_t size);

  struct Block {
    char* data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

struct PelorinData {
  struct StringEntry {
    std::string_view key;
    std::string_view value;
  };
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
  void AddList(std::string_view key, std::initializer_list<std::string_view> elements);
  void AddHash(std::string_view key, std::initializer_list<FieldValue> fields);

  // Builds a list or hash entry element by element: Begin, then Append as often as needed.
  void BeginList(std::string_view key);
  void AppendListElement(std::string_view element);
  void BeginHash(std::string_view key);
  void AppendHashField(std::string_view field, std::string_view value);

  std::vector<StringEntry> Strings;
  std::vector<ListEntry> Lists;
  std::vector<std::string_view> ListElements;  // every list's elements, head first, list by list
  std::vector<HashEntry> Hashes;
  std::vector<FieldValue> HashFields;  // every hash's fields, hash by hash
  std::int64_t CreatedAt;              // UTC tick count of the moment the snapshot began
  TextArena Texts;
};

}  // namespace Pelorin
