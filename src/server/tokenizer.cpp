/*
 * Cuts a text into words in one forward pass; SplitRespectingQuotes calls WordScanner::Next until
 * it returns an empty view, relying on no word being empty.
 */
#include "server/tokenizer.h"

namespace Pelorin {

std::string_view WordScanner::Next() {
  const std::size_t size = text_.size();
  std::size_t start = position_;
  while (start < size && text_[start] == ' ') ++start;
  if (start == size) {
    position_ = size;
    return {};
  }
  // position_ is still on the space that ended the previous word, so a gap of 1 is one space;
  // leading spaces are exempt through first_.
  if (!first_ && start - position_ != 1) single_spaced_ = false;
  first_ = false;
  bool in_quotes = false;
  std::size_t end = start;
  for (; end < size; ++end) {
    const char c = text_[end];
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == ' ' && !in_quotes) {
      break;
    }
  }
  position_ = end;
  return text_.substr(start, end - start);
}

std::vector<std::string_view> SplitRespectingQuotes(std::string_view text) {
  std::vector<std::string_view> words;
  WordScanner scanner(text);
  for (std::string_view word = scanner.Next(); !word.empty(); word = scanner.Next()) {
    words.push_back(word);
  }
  return words;
}

}  // namespace Pelorin
