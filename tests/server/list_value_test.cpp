#include "server/list_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Pelorin::List;

std::vector<std::string> Contents(const List& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// Texts of 0 to 40 bytes, so that both the inline and the heap form of an
// element occur.
std::string Text(std::mt19937& random) {
  std::uniform_int_distribution<int> length(0, 40);
  std::string text(length(random), 'x');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

// Every operation, in random order, against std::deque as the model:
// wrap-around of the ring, growth while wrapped, and emptying and refilling are
// all exercised.
TEST(ListValueTest, BehavesLikeADeque) {
  std::mt19937 random(12345);
  List list;
  std::deque<std::string> model;
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(random() % 100);
    if (op < 25) {
      const std::string text = Text(random);
      list.push_back(text);
      model.push_back(text);
    } else if (op < 50) {
      const std::string text = Text(random);
      list.push_front(text);
      model.push_front(text);
    } else if (op < 68 && !model.empty()) {
      EXPECT_EQ(list.front(), model.front());
      list.pop_front();
      model.pop_front();
    } else if (op < 86 && !model.empty()) {
      EXPECT_EQ(list.back(), model.back());
      list.pop_back();
      model.pop_back();
    } else if (op < 94 && !model.empty()) {
      const std::size_t index = random() % model.size();
      const std::string text = Text(random);
      list.Set(index, text);
      model[index] = text;
    } else if (op < 97 && !model.empty()) {
      const char letter = static_cast<char>('a' + random() % 26);
      const auto starts_with = [&](std::string_view text) {
        return !text.empty() && text.front() == letter;
      };
      const std::size_t before = model.size();
      std::erase_if(model, starts_with);
      EXPECT_EQ(list.EraseIf(starts_with), before - model.size());
    } else if (!model.empty()) {
      const std::size_t first = random() % model.size();
      const std::size_t last = first + random() % (model.size() - first);
      list.KeepRange(first, last);
      model = std::deque<std::string>(model.begin() + first, model.begin() + last + 1);
    }
    ASSERT_EQ(list.size(), model.size());
    if (step % 97 == 0) {
      ASSERT_EQ(Contents(list), std::vector<std::string>(model.begin(), model.end()));
    }
  }
}

TEST(ListValueTest, CopyAndMoveKeepTheElements) {
  List list{"short", std::string(100, 'l'), ""};
  List copy(list);
  EXPECT_EQ(copy, list);
  copy.Set(1, "changed");
  EXPECT_EQ(list[1], std::string(100, 'l'));
  List moved(std::move(copy));
  EXPECT_EQ(Contents(moved), (std::vector<std::string>{"short", "changed", ""}));
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from
                              // list is empty
  list = moved;
  EXPECT_EQ(list, moved);
}

TEST(ListValueTest, ElementsMayHoldAnyBytes) {
  const std::string with_nul("a\0b", 3);
  List list{with_nul, std::string(15, 'i'), std::string(16, 'h')};
  EXPECT_EQ(list[0], with_nul);
  EXPECT_EQ(list[1].size(), 15u);
  EXPECT_EQ(list[2].size(), 16u);
}

// A list filled with `count` distinct texts, half of them too long for a slot.
List Filled(std::size_t count) {
  List list;
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back((i % 2 == 0 ? "e" : "a long element, kept on the heap ") + std::to_string(i));
  }
  return list;
}

// Every way of removing elements gives storage back once less than a quarter of it is in use,
// keeps what remains, and leaves the list where the shrink rule no longer holds.
TEST(ListValueTest, RemovalsShrinkTheStorage) {
  constexpr std::size_t kCount = 100000;
  struct Case {
    const char* name;
    std::function<void(List&)> remove;
    std::size_t first_kept;  // The survivors are elements first_kept.. in order.
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"pop_front",
       [](List& list) {
         while (list.size() > 10) list.pop_front();
       },
       kCount - 10, 10},
      {"pop_back",
       [](List& list) {
         while (list.size() > 10) list.pop_back();
       },
       0, 10},
      {"KeepRange", [](List& list) { list.KeepRange(500, 500); }, 500, 1},
      {"EraseIf",
       [](List& list) {
         std::size_t position = 0;
         list.EraseIf([&](std::string_view) { return position++ >= 3; });
       },
       0, 3},
  };
  for (const Case& c : cases) {
    List list = Filled(kCount);
    const List model = Filled(kCount);
    c.remove(list);
    ASSERT_EQ(list.size(), c.kept) << c.name;
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(list[i], model[c.first_kept + i]) << c.name;
    EXPECT_FALSE(List::ShouldShrink(list.size(), list.capacity())) << c.name;
    EXPECT_LT(list.capacity(), std::max(List::kMinShrinkCapacity, 4 * c.kept)) << c.name;
  }
}

TEST(ListValueTest, ShrinkRule) {
  struct Case {
    std::size_t size;
    std::size_t capacity;
    bool shrinks;
  };
  const Case cases[] = {
      {3, 15, false},  // Small buffers are left alone.
      {3, 16, true},   // A quarter of 16 is 4.
      {4, 16, false},  // Exactly a quarter stays.
      {249, 1000, true}, {250, 1000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(List::ShouldShrink(c.size, c.capacity), c.shrinks) << c.size << "/" << c.capacity;
    if (c.shrinks) {
      // Half full afterwards: far from both the growth and the next shrink.
      EXPECT_EQ(List::ShrunkCapacity(c.size), 2 * c.size);
      EXPECT_FALSE(List::ShouldShrink(c.size, List::ShrunkCapacity(c.size)));
    }
  }
}

// A list going back and forth across the point where it shrank reallocates only now and then,
// not on every change: pushes and pops stay amortised O(1).
TEST(ListValueTest, NoReallocationOnEveryChangeAtTheBoundary) {
  List list = Filled(4000);
  while (!List::ShouldShrink(list.size() - 1, list.capacity())) list.pop_back();
  const std::size_t before_shrink = list.capacity();
  list.pop_back();
  ASSERT_LT(list.capacity(), before_shrink);
  int reallocations = 0;
  std::size_t capacity = list.capacity();
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < 3; ++i) list.push_back("x");
    for (int i = 0; i < 3; ++i) list.pop_back();
    if (list.capacity() != capacity) ++reallocations;
    capacity = list.capacity();
  }
  EXPECT_EQ(reallocations, 0);
  // From any length, emptying by pops reallocates about log(length) times.
  reallocations = 0;
  capacity = list.capacity();
  while (!list.empty()) {
    list.pop_front();
    if (list.capacity() != capacity && !list.empty()) ++reallocations;
    capacity = list.capacity();
  }
  EXPECT_LE(reallocations, 12);
}

}  // namespace
