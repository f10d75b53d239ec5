/*
 * Scans command lines for the key of a SET, GET or DEL, copying no text, and passes the keys found
 * to PrefetchStringKeys in one call.
 */
#include "server/key_prefetch.h"

#include <array>
#include <cstddef>

#include "server/keyspace.h"

namespace Pelorin {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Three letters, compared without regard to case.
bool IsWord3(std::string_view word, const char (&upper)[4]) {
  for (std::size_t i = 0; i < 3; ++i) {
    // Clearing bit 0x20 folds the case: 'g' (0x67) becomes 'G' (0x47).
    if ((word[i] & ~0x20) != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view StringKeyOfLine(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && IsSpace(line[at])) ++at;
  const std::string_view rest = line.substr(at);
  // The shortest match is five characters, as in "GET k"; testing the size first keeps rest[3] and
  // IsWord3 within bounds.
  if (rest.size() < 5 || !IsSpace(rest[3])) return {};
  if (!IsWord3(rest, "SET") && !IsWord3(rest, "GET") && !IsWord3(rest, "DEL")) return {};
  std::size_t begin = 4;
  while (begin < rest.size() && IsSpace(rest[begin])) ++begin;
  std::size_t end = begin;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  // With only blanks after the word, begin equals rest.size() and the result is empty.
  return rest.substr(begin, end - begin);
}

void PrefetchKeysOfLines(std::span<const std::string_view> lines) {
  std::array<std::string_view, kStringPrefetchRun> keys;
  std::size_t found = 0;
  // Lines without a key use no slot, so more than kStringPrefetchRun lines may be scanned.
  for (std::size_t i = 0; i < lines.size() && found < keys.size(); ++i) {
    const std::string_view key = StringKeyOfLine(lines[i]);
    if (!key.empty()) keys[found++] = key;
  }
  if (found > 0) PrefetchStringKeys(std::span<const std::string_view>(keys.data(), found));
}

}  // namespace Pelorin
