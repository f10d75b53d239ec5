// UTF-8 as the whole system reads it: one code point at a time, the well-formedness test, and the
// one repair rule for bytes from outside (the wire, snapshot files, a peer's reply).
//
// A well-formed sequence is the shortest encoding of a code point up to U+10FFFF that is not a
// surrogate. Repair replaces each maximal ill-formed subpart by one U+FFFD, as Unicode
// recommends: the longest run of bytes that starts a well-formed sequence but does not complete
// it, or else a single byte. So "E2 82 41" becomes U+FFFD "A", and "C0 AF" (an overlong form,
// whose first byte starts no sequence) becomes two U+FFFD.
//
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Decodes the sequence at the start of `text`. Returns its length in bytes (0 when `text` is
// empty) and stores the code point; for an ill-formed start sets `valid` false and returns the
// length of its maximal ill-formed subpart (1 to 3 bytes), leaving `code_point` unset.
std::size_t DecodeUtf8(std::string_view text, char32_t& code_point, bool& valid);

// Appends the UTF-8 encoding of `code_point` (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t code_point);

// Length of the longest prefix of `text` that is well-formed UTF-8.
std::size_t WellFormedUtf8Prefix(std::string_view text);

inline bool IsWellFormedUtf8(std::string_view text) {
  return WellFormedUtf8Prefix(text) == text.size();
}

// `bytes` as text: well-formed sequences unchanged, each maximal ill-formed subpart replaced by
// U+FFFD.
std::string RepairedUtf8(std::string_view bytes);

}  // namespace platform
