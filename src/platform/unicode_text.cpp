#include "platform/unicode_text.h"

#include <locale.h>
#include <wctype.h>

#include "platform/utf8.h"

namespace platform {
namespace {

// The C.UTF-8 locale carries the Unicode case tables and is the same on every machine; it is
// created once and only read, never installed as the process locale.
locale_t CaseMappingLocale() {
  // Initialised once, so a failed newlocale leaves a null handle for good; MapCase tests for it.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

template <typename MapAscii, typename MapWide>
std::string MapCase(std::string_view text, MapAscii map_ascii, MapWide map_wide) {
  std::string result;
  // Only an estimate: a mapped character may change its encoded length, as U+0131 (2 bytes)
  // upper-cases to I (1 byte).
  result.reserve(text.size());
  while (!text.empty()) {
    const unsigned char first = static_cast<unsigned char>(text.front());
    if (first < 0x80) {
      result.push_back(map_ascii(static_cast<char>(first)));
      text.remove_prefix(1);
      continue;
    }
    char32_t code_point = 0;
    bool valid = false;
    const std::size_t length = DecodeUtf8(text, code_point, valid);
    const locale_t locale = CaseMappingLocale();
    // Without the locale, non-ASCII characters are copied unchanged, just like invalid bytes. The
    // text is not empty here, so length is at least 1 and the loop always advances.
    if (valid && locale != static_cast<locale_t>(0)) {
      AppendUtf8(result, static_cast<char32_t>(map_wide(static_cast<wint_t>(code_point), locale)));
    } else {
      result.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return result;
}

}  // namespace

bool IsUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view TrimWhiteSpace(std::string_view text) {
  // Leading: decode forward.
  while (!text.empty()) {
    char32_t code_point = 0;
    bool valid = false;
    const std::size_t length = DecodeUtf8(text, code_point, valid);
    if (!valid || !IsUnicodeWhiteSpace(code_point)) break;
    text.remove_prefix(length);
  }
  // Trailing: find the start of the last character (at most 4 bytes back) and test it.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t code_point = 0;
    bool valid = false;
    const std::size_t length = DecodeUtf8(text.substr(start), code_point, valid);
    // The sequence must reach exactly to the end: in 20 80 the search stops at the space, whose
    // length 1 leaves the stray 80 uncovered, so nothing is trimmed.
    if (!valid || start + length != text.size() || !IsUnicodeWhiteSpace(code_point)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string ToUpperInvariant(std::string_view text) {
  // The locale is passed explicitly, so the process locale has no influence on the result.
  return MapCase(
      text, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; },
      [](wint_t c, locale_t locale) { return towupper_l(c, locale); });
}

std::string ToLowerInvariant(std::string_view text) {
  return MapCase(
      text, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; },
      [](wint_t c, locale_t locale) { return towlower_l(c, locale); });
}

}  // namespace platform
