// The snapshot record: a private copy of the whole keyspace and the moment the copy began.
//
// Thread-safety: none needed. A record is made, filled, written and dropped by one snapshot on
// one thread; no other thread ever sees it.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Pelorin {

struct PelorinData {
  using StringMap = absl::flat_hash_map<std::string, std::string>;
  using ListMap = absl::flat_hash_map<std::string, std::vector<std::string>>;
  using HashMap = absl::flat_hash_map<std::string, absl::flat_hash_map<std::string, std::string>>;

  // Empty maps; CreatedAt is now.
  PelorinData();

  StringMap Strings;       // key to value
  ListMap Lists;           // key to elements, head first
  HashMap Hashes;          // key to (field to value)
  std::int64_t CreatedAt;  // UTC tick count of the moment the snapshot began
};

}  // namespace Pelorin
