// The compact list and hash value types against plain standard containers: the input is a
// program of operations (one opcode byte, then its operands), run on both; after every
// operation the two must hold the same elements.
//
// Element texts are drawn from the input with lengths around the inline/heap boundary of the
// list's slots and the packed/table boundary of the hash, so both representations and the
// switches between them are exercised.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/hash_value.h"
#include "server/list_value.h"

namespace {

// Aborts the process on a mismatch, which the fuzzing driver sees as a crash and keeps as a
// failing input. Unlike assert, it stays active when NDEBUG is defined.
void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

// Reads the fuzzer's bytes front to back without copying them, so the buffer must outlive this
// object. Reading past the end yields zeros, so a program cut off in the middle of an operation
// still completes that operation.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return position_ >= size_; }
  std::uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  // A text of 0 to 40 bytes; its content mostly from a small alphabet so that equal
  // elements and fields occur often.
  std::string Text() {
    // One selector byte picks both length and fill. For example 143 gives 143 % 10 = 3, so length
    // 7, and (143 / 10) % 4 = 2, so letter 'c'; its top bit is set, so the last character is
    // replaced by the next input byte. A length of 0 never consumes that extra byte.
    static constexpr std::size_t kLengths[] = {0, 1, 2, 7, 14, 15, 16, 17, 31, 40};
    const std::uint8_t selector = Byte();
    const std::size_t length = kLengths[selector % 10];
    std::string text(length, 'a');
    const char fill = static_cast<char>('a' + (selector / 10) % 4);
    std::fill(text.begin(), text.end(), fill);
    if (length > 0 && (selector & 0x80) != 0) text[length - 1] = static_cast<char>(Byte());
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Compares the list with the model through the iterator and through the index operator, since the
// two could disagree.
void CheckList(const Pelorin::List& list, const std::deque<std::string>& model) {
  Check(list.size() == model.size(), "list size");
  Check(list.empty() == model.empty(), "list empty");
  std::size_t index = 0;
  for (std::string_view element : list) {
    // The bound is tested first, so an iteration that runs too long fails here instead of reading
    // beyond the model. One that stops too early is caught by the length check after the loop.
    Check(index < model.size() && element == model[index], "list element by iterator");
    Check(list[index] == model[index], "list element by index");
    ++index;
  }
  Check(index == model.size(), "list iteration length");
}

void RunList(Input& input) {
  Pelorin::List list;
  std::deque<std::string> model;
  // The cap bounds the cost of one input, because every step ends with a walk over the whole list.
  for (int step = 0; step < 512 && !input.empty(); ++step) {
    // The modulus must equal the number of cases below, or some operations become unreachable or
    // some opcodes do nothing.
    const std::uint8_t op = input.Byte() % 12;
    switch (op) {
      case 0: {
        const std::string text = input.Text();
        list.push_back(text);
        model.push_back(text);
        break;
      }
      case 1: {
        const std::string text = input.Text();
        list.push_front(text);
        model.push_front(text);
        break;
      }
      case 2:
        // Popping an empty deque is undefined, so on an empty model the operation is skipped for
        // both containers.
        if (!model.empty()) {
          list.pop_front();
          model.pop_front();
        }
        break;
      case 3:
        if (!model.empty()) {
          list.pop_back();
          model.pop_back();
        }
        break;
      case 4:
        // The guard also prevents a modulo by zero when the index is derived.
        if (!model.empty()) {
          const std::size_t index = input.Byte() % model.size();
          const std::string text = input.Text();
          list.Set(index, text);
          model[index] = text;
        }
        break;
      case 5: {
        const std::string victim = input.Text();
        const std::size_t limit = input.Byte() % 4;  // 0: no limit
        std::size_t removed_list = 0;
        // The predicate keeps its own count, so it agrees with the model only if the list offers
        // each element once, from front to back. With limit 2, erasing "a" from a, b, a, a must
        // leave b, a.
        const std::size_t removed = list.EraseIf([&](std::string_view element) {
          if (element != victim || (limit != 0 && removed_list == limit)) return false;
          ++removed_list;
          return true;
        });
        std::size_t removed_model = 0;
        for (auto it = model.begin(); it != model.end();) {
          if (*it == victim && (limit == 0 || removed_model < limit)) {
            it = model.erase(it);
            ++removed_model;
          } else {
            ++it;
          }
        }
        Check(removed == removed_model, "EraseIf count");
        break;
      }
      case 6:
        if (!model.empty()) {
          std::size_t first = input.Byte() % model.size();
          std::size_t last = input.Byte() % model.size();
          // KeepRange takes both ends inclusive, hence the + 1 on the model's end iterator: first
          // 1 and last 3 keep three elements. Ordering the ends means at least one element always
          // remains.
          if (first > last) std::swap(first, last);
          list.KeepRange(first, last);
          model = std::deque<std::string>(model.begin() + static_cast<std::ptrdiff_t>(first),
                                          model.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        }
        break;
      case 7:
        list.clear();
        model.clear();
        break;
      case 8:
        // Capacity requests leave the model untouched, so the check after the switch proves that
        // they do not alter the contents. This one names a total, while ReserveAdditional counts
        // on top of the current size.
        list.reserve(model.size() + input.Byte() % 64);
        break;
      case 9:
        list.ReserveAdditional(input.Byte() % 64);
        break;
      case 10: {
        Pelorin::List copy(list);
        CheckList(copy, model);
        Check(copy == list, "copy equality");
        Pelorin::List moved(std::move(copy));
        CheckList(moved, model);
        // Later steps continue on a list that has been through a copy, a move and an assignment,
        // so damage to its internal state can still show up.
        list = moved;
        break;
      }
      case 11: {
        // Many pushes at once, as a multi-element push does.
        const std::size_t count = input.Byte() % 40;
        list.ReserveAdditional(count);
        for (std::size_t i = 0; i < count; ++i) {
          const std::string text = std::to_string(i);
          list.push_back(text);
          model.push_back(text);
        }
        break;
      }
    }
    CheckList(list, model);
  }
}

void CheckHash(const Pelorin::Hash& hash, const std::map<std::string, std::string>& model) {
  Check(hash.Size() == model.size(), "hash size");
  auto items = hash.SnapshotItems();
  // The map iterates in field order, so the snapshot is sorted to line up with it. The size check
  // that follows keeps the expected iterator from passing the model's end.
  std::sort(items.begin(), items.end());
  Check(items.size() == model.size(), "hash snapshot size");
  auto expected = model.begin();
  for (const auto& [field, value] : items) {
    Check(field == expected->first && value == expected->second, "hash snapshot item");
    ++expected;
  }
  std::size_t visited = 0;
  hash.ForEach([&](std::string_view field, std::string_view value) {
    const auto found = model.find(std::string(field));
    Check(found != model.end() && found->second == value, "hash ForEach item");
    ++visited;
  });
  Check(visited == model.size(), "hash ForEach count");
}

void RunHash(Input& input) {
  Pelorin::Hash hash;
  std::map<std::string, std::string> model;
  // Mirrors the hash's retired state. Once it is set, writes must be refused, so the model stays
  // empty for the rest of the run.
  bool retired = false;
  for (int step = 0; step < 512 && !input.empty(); ++step) {
    const std::uint8_t op = input.Byte() % 6;
    switch (op) {
      case 0:
      case 1: {
        const std::string field = input.Text();
        const std::string value = input.Text();
        const auto result = hash.Write(field, value);
        if (retired) {
          Check(result == Pelorin::Hash::WriteResult::kRetired, "write to a retired hash");
        } else {
          // Presence must be looked up before the model is updated, because the assignment below
          // inserts the field.
          const bool present = model.count(field) != 0;
          Check(result == (present ? Pelorin::Hash::WriteResult::kOverwritten
                                   : Pelorin::Hash::WriteResult::kAdded),
                "write result");
          model[field] = value;
        }
        break;
      }
      case 2: {
        const std::string field = input.Text();
        const auto found = hash.Find(field);
        const auto expected = model.find(field);
        Check(found.has_value() == (expected != model.end()), "find presence");
        if (found) Check(*found == expected->second, "find value");
        Check(hash.Contains(field) == (expected != model.end()), "contains");
        break;
      }
      case 3: {
        const std::string field = input.Text();
        Check(hash.Remove(field) == (model.erase(field) != 0), "remove result");
        break;
      }
      case 4:
        // Retiring succeeds on an empty hash and must keep reporting true when repeated; a hash
        // that still has fields must refuse and stay writable.
        Check(hash.RetireIfEmpty() == (retired || model.empty()), "retire result");
        if (model.empty()) retired = true;
        break;
      case 5: {
        // Many fields, pushing the hash past its packed form.
        const std::size_t count = input.Byte() % 24;
        // Skipped after retirement, since the model would otherwise gain fields that the hash
        // refuses.
        for (std::size_t i = 0; i < count && !retired; ++i) {
          const std::string field = "f" + std::to_string(i);
          hash.Set(field, field + "v");
          model[field] = field + "v";
        }
        break;
      }
    }
    CheckHash(hash, model);
  }
}

}  // namespace

// The low bit of the first byte selects the container and the remaining bytes form the program.
// Both containers are created anew in each call, so a failing input does not depend on the ones
// before it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte to read.
  if (size == 0) return 0;
  Input input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    RunList(input);
  } else {
    RunHash(input);
  }
  return 0;
}
