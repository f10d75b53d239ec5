#include "server/list_value.h"

#include <gtest/gtest.h>

#include <deque>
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

}  // namespace
