// A hash value: a map from field text to value text that any number of threads
// may use at once.
//
// Each call is atomic with respect to every other call on the same hash: one
// lock per hash serialises them, which is plenty for hashes that are mostly
// small and costs 8 bytes. The server holds millions of small hashes, so a hash
// of a few short fields keeps them packed in one allocation (length-prefixed
// field and value texts, found by a short scan); it switches to a hash table
// once it holds more than a few fields or bytes. Enumeration order is the
// hash's own and is neither sorted nor, in general, the order of insertion.
// A table that removals leave less than a quarter full is rebuilt at a size
// where it is about half full, so a hash that was large once gives its memory
// back without rebuilding again on every change near that point.
//
// On a connection's poller (poller_work.h) the lock is only tried: a call that would wait for it
// raises LineMustLeavePoller, having changed nothing. Retirement and destruction always wait.
//
// Retirement closes the window between "this hash is empty" and "its key is
// removed": the remover retires the hash (only while it is still empty, under
// the hash's lock) inside the store's lock while it removes the key, and a
// writer whose write is refused as retired knows that its hash has left the
// store and fetches the key's hash again. So no write lands in a hash that is
// no longer reachable.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace Pelorin {

class Hash {
 public:
  enum class WriteResult { kAdded, kOverwritten, kRetired };

  Hash() = default;
  ~Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  // Adds the field or overwrites its value in one step. kRetired: nothing was
  // written.
  WriteResult Write(std::string_view field, std::string_view value);
  // Write without the result, for filling a hash that is not yet shared.
  void Set(std::string_view field, std::string_view value) { Write(field, value); }

  std::optional<std::string> Find(std::string_view field) const;
  // Calls `visit(value)` under the hash's lock when the field is present, so that a reader
  // need not copy the value. Returns whether it was present.
  bool VisitValue(std::string_view field, absl::FunctionRef<void(std::string_view)> visit) const;
  bool Contains(std::string_view field) const;
  // Removes the field. Returns whether it was present.
  bool Remove(std::string_view field);

  std::size_t Size() const;
  bool Empty() const { return Size() == 0; }

  // One consistent copy of every field-value pair.
  std::vector<std::pair<std::string, std::string>> SnapshotItems() const;
  // Calls `visit(field, value)` for every pair under the hash's lock; the views
  // are valid only during the call, and `visit` must not call back into this
  // hash.
  void ForEach(absl::FunctionRef<void(std::string_view, std::string_view)> visit) const;

  // Retires the hash if it holds no field: every later Write is refused.
  // Returns whether the hash is (now) retired. Called only by a remover of the
  // hash's key, under the store's lock.
  bool RetireIfEmpty();

  // The shrink rule of the table form: a table of `capacity` slots holding
  // `size` fields is rebuilt for ShrunkReservation(size) fields when
  // ShouldShrink holds. Small tables are left alone.
  static constexpr std::size_t kMinShrinkCapacity = 64;
  static constexpr bool ShouldShrink(std::size_t size, std::size_t capacity) noexcept {
    return capacity >= kMinShrinkCapacity && size < capacity / 4;
  }
  static constexpr std::size_t ShrunkReservation(std::size_t size) noexcept {
    return size + size / 2;
  }

  // Extra methods for testing: the slots of the table form (0 in the packed form).
  std::size_t TEST_TableCapacity() const;

 private:
  using LargeMap = absl::flat_hash_map<std::string, std::string>;

  // Beyond these the packed form's scans and rewrites cost more than a table
  // lookup.
  static constexpr std::size_t kMaxPackedFields = 16;
  static constexpr std::size_t kMaxPackedBytes = 512;

  struct PackedEntry {
    std::size_t begin;  // offset of the entry
    std::size_t end;    // offset just past it
    std::string_view value;
  };

  std::optional<PackedEntry> FindPacked(std::string_view field) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  // Replaces packed bytes [begin, end) with the encoding of (field, value), or
  // removes them when `field` is null.
  void RewritePacked(std::size_t begin, std::size_t end, const std::string_view* field,
                     std::string_view value) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void ConvertToLarge() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void ShrinkLargeIfSparse() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void ForEachLocked(absl::FunctionRef<void(std::string_view, std::string_view)> visit) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);

  mutable platform::Mutex mutex_;
  // The packed bytes (packed form, null when empty) or the table (large form).
  union Storage {
    char* packed;
    LargeMap* large;
  } storage_ ABSL_GUARDED_BY(mutex_) = {nullptr};
  std::uint32_t packed_bytes_ ABSL_GUARDED_BY(mutex_) = 0;
  std::uint16_t packed_fields_ ABSL_GUARDED_BY(mutex_) = 0;
  bool large_ ABSL_GUARDED_BY(mutex_) = false;
  bool retired_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace Pelorin
