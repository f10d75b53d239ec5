// Culture-independent text helpers over UTF-8: white-space trimming and simple case mapping.
//
// Pure functions, thread-safe. Bytes that are not valid UTF-8 are treated as ordinary
// characters (never white space) and copied unchanged by the case mappings.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// True for the white-space characters of Unicode: U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeWhiteSpace(char32_t code_point);

// `text` without the white space at both ends (a view into `text`).
std::string_view TrimWhiteSpace(std::string_view text);

// True when `text` is empty or holds only white space.
inline bool IsBlank(std::string_view text) { return TrimWhiteSpace(text).empty(); }

// Upper-/lower-cases every character by simple (one-to-one) Unicode case mapping.
std::string ToUpperInvariant(std::string_view text);
std::string ToLowerInvariant(std::string_view text);

}  // namespace platform
