/*
 * Pins down the keyspace functions below the command level: how a key is given one kind, when a
 * change raises the DataModified flag, and what is left after a missing key, a conflict or an
 * exception. Most tests follow one pattern: build the keys, call TakeMark to drop the marks of
 * that setup, run the operation, then call TakeMark again to see whether it marked. The flag is
 * shared by the whole process, so a setup mark that is not dropped would hide a missing one.
 */
#include "server/keyspace.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fresh_keyspace_test.h"
#include "server/change_notification.h"
#include "server/settings.h"

namespace {

using Pelorin::DataModified;
using Pelorin::List;

class KeyspaceTest : public testing_support::FreshKeyspaceTest {
 protected:
  // Whether the data was marked since the last call; lowers the flag.
  static bool TakeMark() {
    // The load and the reset are two steps, so a mark made between them would be lost. That is
    // fine here because these tests run on one thread.
    const bool marked = DataModified().load();
    Pelorin::ResetChangeNotificationForTests();
    return marked;
  }

  static void PushList(std::string_view key, std::string value) {
    Pelorin::ListStoreWithWriteLock(key, [&value](List& list) { list.push_back(value); });
  }
};

TEST_F(KeyspaceTest, ShardIndexIsStableAndInRange) {
  // A string_view and a std::string with the same text must land in the same shard, or a key
  // stored through one could not be found through the other.
  EXPECT_EQ(Pelorin::ShardIndex("alpha"), Pelorin::ShardIndex(std::string("alpha")));
  bool seen[Pelorin::kShardCount] = {};
  for (int i = 0; i < 10000; ++i) {
    const std::size_t index = Pelorin::ShardIndex("key:" + std::to_string(i));
    ASSERT_LT(index, Pelorin::kShardCount);
    seen[index] = true;
  }
  // Ten thousand different keys must reach every shard; one left unused would mean the index
  // favours part of the range.
  for (bool used : seen) EXPECT_TRUE(used);
}

TEST_F(KeyspaceTest, StringStoreSetAddsReplacesAndRefusesOtherKinds) {
  EXPECT_TRUE(Pelorin::StringStoreSet("s", "1"));
  EXPECT_TRUE(TakeMark());
  EXPECT_TRUE(Pelorin::StringStoreSet("s", "1"));  // Same value: still a change.
  EXPECT_TRUE(TakeMark());
  std::string stored;
  EXPECT_TRUE(
      Pelorin::StringStoreVisit("s", [&stored](std::string_view value) { stored = value; }));
  EXPECT_EQ(stored, "1");

  PushList("l", "x");
  Pelorin::GetOrCreateHash("h")->Set(std::string("f"), std::string("v"));
  // Drops the marks of the two creations above, so the check after the refused writes sees only
  // what those writes did.
  TakeMark();
  EXPECT_FALSE(Pelorin::StringStoreSet("l", "2"));
  EXPECT_FALSE(Pelorin::StringStoreSet("h", "2"));
  EXPECT_FALSE(TakeMark());
  EXPECT_FALSE(Pelorin::StringStoreExists("l"));
  EXPECT_FALSE(Pelorin::StringStoreExists("h"));
  EXPECT_EQ(Pelorin::ListStoreWithReadLock(
                "l", [](const List& list) { return static_cast<std::int32_t>(list.size()); }),
            1);
}

TEST_F(KeyspaceTest, GetKeyTypeNamesEachKindAndIsCaseSensitive) {
  Pelorin::StringStoreSet("s", "v");
  PushList("l", "x");
  // The hash gets no field, yet the key exists and has a type: unlike a list emptied under the
  // write lock, an empty hash stays in its store.
  Pelorin::GetOrCreateHash("h");
  EXPECT_EQ(Pelorin::GetKeyType("s"), "string");
  EXPECT_EQ(Pelorin::GetKeyType("l"), "list");
  EXPECT_EQ(Pelorin::GetKeyType("h"), "hash");
  EXPECT_EQ(Pelorin::GetKeyType("S"), std::nullopt);
  EXPECT_EQ(Pelorin::GetKeyType("missing"), std::nullopt);
}

TEST_F(KeyspaceTest, RemovalsMarkOnlyWhenTheyRemove) {
  EXPECT_FALSE(Pelorin::StringStoreRemove("k"));
  EXPECT_FALSE(Pelorin::ListStoreRemove("k"));
  EXPECT_FALSE(Pelorin::HashStoreRemove("k"));
  EXPECT_FALSE(TakeMark());

  Pelorin::StringStoreSet("s", "v");
  PushList("l", "x");
  Pelorin::GetOrCreateHash("h");
  TakeMark();
  EXPECT_TRUE(Pelorin::StringStoreRemove("s"));
  EXPECT_TRUE(TakeMark());
  EXPECT_TRUE(Pelorin::ListStoreRemove("l"));
  EXPECT_TRUE(TakeMark());
  EXPECT_TRUE(Pelorin::HashStoreRemove("h"));
  EXPECT_TRUE(TakeMark());
  EXPECT_EQ(Pelorin::GetKeyType("s"), std::nullopt);
  EXPECT_EQ(Pelorin::GetKeyType("l"), std::nullopt);
  EXPECT_EQ(Pelorin::GetKeyType("h"), std::nullopt);
}

TEST_F(KeyspaceTest, GetOrCreateHashMarksOnlyWhileTheHashIsEmpty) {
  const auto created = Pelorin::GetOrCreateHash("h");
  EXPECT_TRUE(created->Empty());
  EXPECT_TRUE(TakeMark());
  // Comparing the pointers shows that the second call returns the same hash and not a new empty
  // one.
  EXPECT_EQ(Pelorin::GetOrCreateHash("h"),
            created);  // Still empty: marks again.
  EXPECT_TRUE(TakeMark());
  // Nothing takes the mark between this Set and the last check, so that check covers both: neither
  // the write through the pointer nor the lookup of a filled hash marks.
  created->Set(std::string("f"), std::string("v"));
  EXPECT_EQ(Pelorin::GetOrCreateHash("h"), created);
  EXPECT_FALSE(TakeMark());
}

TEST_F(KeyspaceTest, CreatorsRefuseAKeyOfAnotherKind) {
  Pelorin::StringStoreSet("s", "v");
  PushList("l", "x");
  TakeMark();
  // Written out instead of EXPECT_THROW because the message is checked too. FAIL returns from the
  // test if no exception comes.
  try {
    Pelorin::GetOrCreateHash("s");
    FAIL() << "no error";
  } catch (const Pelorin::KeyTypeConflictError& error) {
    EXPECT_STREQ(error.what(), "Key 's' already exists with a different type");
  }
  EXPECT_THROW(Pelorin::GetOrCreateHash("l"), Pelorin::KeyTypeConflictError);

  bool ran = false;
  EXPECT_THROW(Pelorin::ListStoreWithWriteLock("s", [&ran](List&) { ran = true; }),
               Pelorin::KeyTypeConflictError);
  // The kind is checked before the action runs, so an action never sees a list for a key that
  // holds a string.
  EXPECT_FALSE(ran);
  EXPECT_FALSE(TakeMark());
  EXPECT_FALSE(Pelorin::HashStoreExists("s"));
  EXPECT_FALSE(Pelorin::ListStoreExists("s"));
  // The stripe lock was released: the same stripe can be locked again.
  EXPECT_FALSE(Pelorin::ListStoreRemove("s"));
}

TEST_F(KeyspaceTest, GetOrCreateListMarksOnlyWhenItAdds) {
  // GetOrCreateList returns a plain reference into the store, so the caller holds the list's lock
  // itself for as long as it uses the reference.
  platform::WriterLock lock(Pelorin::ListLockFor("l"));
  List& created = Pelorin::GetOrCreateList("l");
  EXPECT_TRUE(TakeMark());
  EXPECT_EQ(&Pelorin::GetOrCreateList("l"), &created);
  EXPECT_FALSE(TakeMark());
}

TEST_F(KeyspaceTest, WriteLockRemovesAnEmptiedListAndAlwaysMarks) {
  // One element, so the pop below leaves the list empty and the key has to go with it.
  PushList("l", "only");
  EXPECT_TRUE(TakeMark());
  Pelorin::ListStoreWithWriteLock("l", [](List& list) { list.pop_front(); });
  EXPECT_TRUE(TakeMark());
  EXPECT_FALSE(Pelorin::ListStoreExists("l"));
  EXPECT_EQ(Pelorin::GetKeyType("l"), std::nullopt);

  // An action that adds nothing to a missing key leaves no key, but still
  // marks.
  Pelorin::ListStoreWithWriteLock("missing", [](List&) {});
  EXPECT_TRUE(TakeMark());
  EXPECT_FALSE(Pelorin::ListStoreExists("missing"));
}

TEST_F(KeyspaceTest, FailingActionReleasesTheLockAndDoesNotMark) {
  PushList("l", "a");
  TakeMark();
  EXPECT_THROW(Pelorin::ListStoreWithWriteLock("l",
                                               [](List& list) {
                                                 // The push comes before the throw to show that
                                                 // nothing is rolled back: the list holds "a" and "b"
                                                 // afterwards, although no mark was made for the
                                                 // change. The read below also needs the lock, so it
                                                 // would not get through if the exception had left it
                                                 // held.
                                                 list.push_back("b");
                                                 throw std::runtime_error("boom");
                                               }),
               std::runtime_error);
  EXPECT_FALSE(TakeMark());
  EXPECT_EQ(Pelorin::ListStoreWithReadLock(
                "l", [](const List& list) { return static_cast<std::int32_t>(list.size()); }),
            2);
}

TEST_F(KeyspaceTest, ReadLockDefaultsForAMissingKey) {
  bool called = false;
  // A missing key gives a value-initialised result of the action's return type, here 0 and then
  // "". The actions return 7 and "x", so a result that came from them could not be mistaken for
  // the default.
  EXPECT_EQ(Pelorin::ListStoreWithReadLock("missing",
                                           [&called](const List&) -> std::int32_t {
                                             called = true;
                                             return 7;
                                           }),
            0);
  EXPECT_EQ(Pelorin::ListStoreWithReadLock("missing",
                                           [&called](const List&) -> std::string {
                                             called = true;
                                             return "x";
                                           }),
            "");
  EXPECT_FALSE(called);

  PushList("l", "a");
  PushList("l", "b");
  EXPECT_EQ(Pelorin::ListStoreWithReadLock("l",
                                           [](const List& list) -> std::string {
                                             // Copies the elements into a string while the lock is
                                             // held, so the result does not refer to the list
                                             // after the call.
                                             return std::string(list.front()) +
                                                    std::string(list.back());
                                           }),
            "ab");
  EXPECT_FALSE(Pelorin::ListStoreExists("missing"));
}

// What the update-if-present operation leaves behind, by what the update does to a list of
// two elements.
TEST_F(KeyspaceTest, UpdateIfPresentRemovesAnEmptiedKeyAndMarksOnlyAChange) {
  struct Case {
    const char* name;
    // The return value is the update's own word on whether it changed the list. A plain function
    // pointer is enough because the lambdas in the table capture nothing.
    bool (*update)(List&);
    bool key_left;
    bool marked;
  };
  const Case cases[] = {
      {"leaves the list as it was", [](List&) { return false; }, true, false},
      {"changes it",
       [](List& list) {
         list.pop_back();
         return true;
       },
       true, true},
      {"empties it",
       [](List& list) {
         list.clear();
         return true;
       },
       false, true},
      // Not a change by the update's own account, but the key still goes, and that is one.
      {"empties it without saying so",
       [](List& list) {
         list.clear();
         return false;
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the list "a", "b"; without the reset, what one case leaves would
    // be pushed onto by the next.
    Pelorin::ResetKeyspaceForTests();
    PushList("l", "a");
    PushList("l", "b");
    TakeMark();
    // True means that the key had a list, not that the update changed it: the first case returns
    // false from its update and still gives true here.
    EXPECT_TRUE(Pelorin::ListStoreUpdateIfPresent("l", c.update));
    EXPECT_EQ(Pelorin::ListStoreExists("l"), c.key_left);
    EXPECT_EQ(TakeMark(), c.marked);
  }
}

TEST_F(KeyspaceTest, UpdateIfPresentLeavesAMissingKeyMissing) {
  bool ran = false;
  EXPECT_FALSE(Pelorin::ListStoreUpdateIfPresent("missing", [&ran](List&) {
    ran = true;
    return true;
  }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Pelorin::ListStoreExists("missing"));
  EXPECT_FALSE(TakeMark());

  // A key of another kind has no list either.
  ASSERT_TRUE(Pelorin::StringStoreSet("s", "v"));
  TakeMark();
  // A wrong kind is reported as "no list" by returning false, where ListStoreWithWriteLock throws
  // for the same key.
  EXPECT_FALSE(Pelorin::ListStoreUpdateIfPresent("s", [](List&) { return true; }));
  EXPECT_FALSE(TakeMark());
}

TEST_F(KeyspaceTest, FailingUpdateReleasesTheLockAndDoesNotMark) {
  PushList("l", "a");
  TakeMark();
  EXPECT_THROW(Pelorin::ListStoreUpdateIfPresent("l",
                                                 [](List& list) -> bool {
                                                   list.clear();
                                                   throw std::runtime_error("boom");
                                                 }),
               std::runtime_error);
  EXPECT_FALSE(TakeMark());
  // The stripe lock is free again for the next writer.
  EXPECT_TRUE(Pelorin::ListStoreRemove("l"));
}

// The loader's operations put what a file holds in place without a mark, and a clear takes
// every key of every store.
TEST_F(KeyspaceTest, RestoredKeysAreNotMarkedAndClearTakesThemAll) {
  Pelorin::StringStoreRestore("s", "v");
  auto list = std::make_shared<List>();
  list->push_back("x");
  Pelorin::ListStoreRestore("l", std::move(list));
  Pelorin::HashStoreRestore("h", Pelorin::CreateHash());
  EXPECT_FALSE(TakeMark());
  EXPECT_EQ(Pelorin::GetKeyType("s"), "string");
  EXPECT_EQ(Pelorin::GetKeyType("l"), "list");
  EXPECT_EQ(Pelorin::GetKeyType("h"), "hash");

  std::vector<std::string> keys;
  Pelorin::ForEachKey([&keys](std::string& key) { keys.push_back(std::move(key)); });
  // With one key in each store the order depends only on the order of the stores, not on how keys
  // are spread inside one.
  EXPECT_EQ(keys, (std::vector<std::string>{"s", "l", "h"}));  // strings, lists, hashes

  Pelorin::ClearKeyspace();
  std::size_t left = 0;
  Pelorin::ForEachKey([&left](std::string&) { ++left; });
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(TakeMark());
}

TEST_F(KeyspaceTest, NothingIsMarkedWhileBackupsAreOff) {
  // Each of the four operations below marks in the tests above, so the flag staying low is due to
  // this setting alone.
  Pelorin::BackupEnabled = false;
  Pelorin::StringStoreSet("s", "v");
  PushList("l", "x");
  Pelorin::GetOrCreateHash("h");
  Pelorin::StringStoreRemove("s");
  EXPECT_FALSE(DataModified().load());
}

}  // namespace
