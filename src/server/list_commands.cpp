#include "server/list_commands.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/integer_parser.h"
#include "platform/unicode_text.h"
#include "server/command_words.h"
#include "server/keyspace.h"
#include "server/kind_conflict_reply.h"
#include "server/list_value.h"
#include "server/poller_work.h"
#include "server/replies.h"
#include "server/tokenizer.h"

namespace Pelorin {
namespace {

constexpr std::string_view kNotAnInteger = "value is not an integer or out of range";
constexpr std::string_view kIndexOutOfRange = "index out of range";
constexpr std::string_view kListTooLong =
    "list would exceed the maximum length of 2147483647 elements";

// A list index as the commands normalise it: negative counts from the tail,
// once. 64 bits, so that count + index never overflows.
std::int64_t FromTail(std::int64_t index, std::size_t count) {
  // With 5 elements, -2 becomes 3 and -7 becomes -2. A result may still be negative or past the
  // end, so callers check or clamp it.
  return index < 0 ? static_cast<std::int64_t>(count) + index : index;
}

// The element range first..last of LRANGE and LTRIM, or nothing when it is
// empty.
struct Range {
  std::size_t first;
  std::size_t last;
};

// Both ends are inclusive. With 5 elements, -3..10 becomes 2..4, while 0..-9 becomes 0..-4 and so
// is empty. Only `first` is raised to 0; a negative `last` is left alone so that the comparison
// below sees the range as empty.
std::optional<Range> NormaliseRange(std::int32_t start, std::int32_t stop, std::size_t count) {
  std::int64_t first = FromTail(start, count);
  std::int64_t last = FromTail(stop, count);
  if (first < 0) first = 0;
  // The count is made signed before 1 is taken off: for an empty list this gives -1, which makes
  // the range empty, where an unsigned 0 - 1 would wrap to a huge index.
  if (last > static_cast<std::int64_t>(count) - 1) last = static_cast<std::int64_t>(count) - 1;
  if (first > last) return std::nullopt;
  return Range{static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

// |value| without overflow: |-2147483648| is 2147483648.
std::int64_t Magnitude(std::int32_t value) {
  // Widening comes before the negation, because the negated minimum does not fit in 32 bits.
  return value < 0 ? -static_cast<std::int64_t>(value) : value;
}

std::string PopReply(std::string_view first_argument, std::string_view command, bool from_head) {
  const std::string_view key = platform::TrimWhiteSpace(first_argument);
  if (key.empty()) return WrongArgumentsReply(command);
  std::optional<std::string> taken;
  ListStoreWithWriteLock(key, [&](List& list) {
    if (list.empty()) return;
    // A pop that leaves the storage sparse moves the rest into a smaller block.
    if (List::ShouldShrink(list.size() - 1, list.capacity())) LeavePollerIfCostly(list.size() - 1);
    if (from_head) {
      taken.emplace(list.front());
      list.pop_front();
    } else {
      taken.emplace(list.back());
      list.pop_back();
    }
  });
  return taken ? SimpleStringReply(*taken) : std::string(kNilReply);
}

}  // namespace

std::string HandleLPushCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 2) return WrongArgumentsReply("lpush");
  const std::string_view key = words[0];
  const std::string_view value = words[1];  // one element per call; later words are ignored
  std::size_t length = 0;
  bool too_long = false;
  try {
    ListStoreWithWriteLock(key, [&](List& list) {
      if (list.size() >= List::kMaxLength) {
        too_long = true;
        return;
      }
      // A push into a full block moves every element; a long list does that elsewhere.
      if (list.size() == list.capacity()) LeavePollerIfCostly(list.size());
      list.push_front(value);
      length = list.size();
    });
  } catch (const KeyTypeConflictError& error) {
    return KindConflictReply(key, error.message());
  }
  if (too_long) return ErrorReply(kListTooLong);
  return IntegerReply(static_cast<std::int64_t>(length));
}

std::string HandleRPushCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 2) return WrongArgumentsReply("rpush");
  const std::string_view key = words[0];
  const std::size_t added = words.size() - 1;
  // Measured before the store is touched: the action may run on a list it has just created.
  LeavePollerIfCostly(added);
  std::size_t length = 0;
  bool too_long = false;
  ListStoreWithWriteLock(key, [&](List& list) {
    if (added > List::kMaxLength - list.size()) {
      too_long = true;  // all or nothing: the list stays as it was
      return;
    }
    // Growing the block moves every element; a long list does that elsewhere.
    if (list.size() + added > list.capacity()) LeavePollerIfCostly(list.size());
    list.ReserveAdditional(added);
    for (std::size_t i = 1; i < words.size(); ++i) list.push_back(words[i]);
    length = list.size();
  });
  if (too_long) return ErrorReply(kListTooLong);
  return IntegerReply(static_cast<std::int64_t>(length));
}

std::string HandleLPopCommand(std::string_view first_argument) {
  return PopReply(first_argument, "lpop", /*from_head=*/true);
}

std::string HandleRPopCommand(std::string_view first_argument) {
  return PopReply(first_argument, "rpop", /*from_head=*/false);
}

std::string HandleLLengthCommand(std::string_view first_argument) {
  const std::string_view key = platform::TrimWhiteSpace(first_argument);
  if (key.empty()) return WrongArgumentsReply("llen");
  const std::int32_t length = ListStoreWithReadLock(
      key, [](const List& list) { return static_cast<std::int32_t>(list.size()); });
  return IntegerReply(length);
}

std::string HandleLRangeCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 3) return WrongArgumentsReply("lrange");
  const std::optional<std::int32_t> start = platform::ParseInt32(words[1]);
  if (!start) return ErrorReply(kNotAnInteger);
  const std::optional<std::int32_t> stop = platform::ParseInt32(words[2]);
  if (!stop) return ErrorReply(kNotAnInteger);
  std::string reply = ListStoreWithReadLock(words[0], [&](const List& list) {
    std::string out(kArrayHeader);
    const std::optional<Range> range = NormaliseRange(*start, *stop, list.size());
    if (!range) return out;
    LeavePollerIfCostly(range->last - range->first + 1);
    std::size_t bytes = out.size();
    for (std::size_t i = range->first; i <= range->last; ++i) bytes += list[i].size() + 3;
    LeavePollerIfCostly(0, bytes);
    out.reserve(bytes);
    for (std::size_t i = range->first; i <= range->last; ++i) AppendSimpleString(out, list[i]);
    return out;
  });
  if (reply.empty()) return std::string(kArrayHeader);
  return reply;
}

std::string HandleLIndexCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 2) return WrongArgumentsReply("lindex");
  const std::optional<std::int32_t> index = platform::ParseInt32(words[1]);
  if (!index) return ErrorReply(kNotAnInteger);
  std::string reply = ListStoreWithReadLock(words[0], [&](const List& list) {
    const std::int64_t position = FromTail(*index, list.size());
    if (position < 0 || position >= static_cast<std::int64_t>(list.size())) {
      return std::string(kNilReply);
    }
    return SimpleStringReply(list[static_cast<std::size_t>(position)]);
  });
  if (reply.empty()) return std::string(kNilReply);
  return reply;
}

std::string HandleLSetCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 3) return WrongArgumentsReply("lset");
  const std::optional<std::int32_t> index = platform::ParseInt32(words[1]);
  if (!index) return ErrorReply(kNotAnInteger);
  const std::string_view value = words[2];
  bool replaced = false;
  ListStoreWithWriteLock(words[0], [&](List& list) {
    const std::int64_t position = FromTail(*index, list.size());
    if (position < 0 || position >= static_cast<std::int64_t>(list.size())) return;
    list.Set(static_cast<std::size_t>(position), value);
    replaced = true;
  });
  return replaced ? std::string(kOkReply) : ErrorReply(kIndexOutOfRange);
}

std::string HandleLPosCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 2) return WrongArgumentsReply("lpos");
  const std::string_view key = words[0];
  const std::string_view element = words[1];

  // Options: an option name takes the next word as its value whatever it holds;
  // a value that does not parse leaves the option as it was; anything else is
  // skipped.
  std::int32_t rank = 1;
  std::int32_t max_length = 0;
  for (std::size_t i = 2; i < words.size(); ++i) {
    std::int32_t* option = nullptr;
    if (EqualsIgnoreCase(words[i], "RANK")) {
      option = &rank;
    } else if (EqualsIgnoreCase(words[i], "MAXLEN")) {
      option = &max_length;
    }
    if (option == nullptr || i + 1 >= words.size()) continue;
    ++i;
    if (const std::optional<std::int32_t> value = platform::ParseInt32(words[i])) *option = *value;
  }
  // The sign of the rank does not change which match is sought.
  const std::int64_t wanted = Magnitude(rank);

  // The reply is built under the read lock; a missing key gives no bytes.
  std::string reply = ListStoreWithReadLock(key, [&](const List& list) {
    LeavePollerIfCostly(max_length > 0 ? std::min(list.size(), static_cast<std::size_t>(max_length))
                                       : list.size());
    std::int64_t matches = 0;
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (max_length > 0 && j >= static_cast<std::size_t>(max_length)) break;
      if (list[j] == element && ++matches == wanted) {
        return IntegerReply(static_cast<std::int64_t>(j));
      }
    }
    return std::string(kNilReply);
  });
  if (reply.empty()) return std::string(kNilReply);
  return reply;
}

std::string HandleLTrimCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 3) return WrongArgumentsReply("ltrim");
  const std::optional<std::int32_t> start = platform::ParseInt32(words[1]);
  if (!start) return ErrorReply(kNotAnInteger);
  const std::optional<std::int32_t> stop = platform::ParseInt32(words[2]);
  if (!stop) return ErrorReply(kNotAnInteger);
  const std::string_view key = words[0];

  // A missing key is left missing; an emptied list takes its key with it.
  ListStoreUpdateIfPresent(key, [&](List& list) {
    const std::size_t count = list.size();
    const std::optional<Range> range = NormaliseRange(*start, *stop, count);
    // Every element that goes is freed, and those that stay move when the storage shrinks.
    const std::size_t kept = range ? range->last - range->first + 1 : 0;
    LeavePollerIfCostly(count - kept + (List::ShouldShrink(kept, list.capacity()) ? kept : 0));
    if (!range) {
      list.clear();
      return true;
    }
    if (range->first > 0 || range->last < count - 1) {
      list.KeepRange(range->first, range->last);
      return true;
    }
    return false;
  });
  return std::string(kOkReply);
}

std::string HandleLRemCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 3) return WrongArgumentsReply("lrem");
  const std::optional<std::int32_t> count = platform::ParseInt32(words[1]);
  if (!count) return ErrorReply(kNotAnInteger);
  const std::string_view key = words[0];
  const std::string_view element = words[2];

  std::size_t removed = 0;
  // A missing key is left missing; an emptied list takes its key with it.
  ListStoreUpdateIfPresent(key, [&](List& list) {
    LeavePollerIfCostly(list.size());
    if (*count > 0) {
      // From the head: the first `count` matches go.
      const auto limit = static_cast<std::size_t>(*count);
      std::size_t taken = 0;
      removed = list.EraseIf([&](std::string_view candidate) {
        if (taken == limit || candidate != element) return false;
        ++taken;
        return true;
      });
    } else if (*count < 0) {
      // From the tail: the last |count| matches go, so the first (matches -
      // |count|) stay.
      const auto limit = static_cast<std::size_t>(Magnitude(*count));
      std::size_t matches = 0;
      for (const std::string_view candidate : list) matches += candidate == element ? 1 : 0;
      const std::size_t keep = matches > limit ? matches - limit : 0;
      std::size_t seen = 0;
      removed = list.EraseIf(
          [&](std::string_view candidate) { return candidate == element && ++seen > keep; });
    } else {
      removed = list.EraseIf([&](std::string_view candidate) { return candidate == element; });
    }
    return removed > 0;
  });
  return IntegerReply(static_cast<std::int64_t>(removed));
}

}  // namespace Pelorin
