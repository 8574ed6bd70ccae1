/*
 * Checks a trie that maps names to integers and whose updates return a new version while earlier
 * versions stay readable. Small helpers build a trie from text pairs and turn each traversal back
 * into text pairs, so one comparison covers the entries, their order and the form of their names.
 * The cases go from single inserts and removals through the traversal orders to names of a hundred
 * thousand labels. The last one replays random updates against a plain map and rereads saved
 * versions.
 */
#include "vmm_trie.hpp"

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using vmm_core::Name;
using vmm_core::Path;
using Trie = vmm_trie::Trie<int>;
using Texts = std::vector<std::pair<std::string, int>>;

// The text must be a valid name, since the result is unwrapped without a check. A single word such
// as "a" is a label at the root and prints as ":a".
Name name(std::string_view text) { return Name::of_string(text).value(); }
Path path(std::string_view text) { return Path::of_string(text).value(); }

// Inserts in list order, so of two texts with the same labels the later one wins; the replaced
// value is dropped.
Trie trie_of(const Texts& entries) {
  auto trie = Trie::empty();
  for (const auto& [text, value] : entries) trie = trie.insert(name(text), value).first;
  return trie;
}

Texts texts(const std::vector<Trie::Binding>& bindings) {
  Texts result;
  for (const auto& [n, value] : bindings) result.emplace_back(n.to_string(), value);
  return result;
}

// The names passed to the callback are relative to `from`, and the accumulator goes by value from
// one call to the next.
Texts fold_texts(const Trie& trie, const Path& from) {
  return trie.fold(
      from,
      [](const Name& n, int value, Texts acc) {
        acc.emplace_back(n.to_string(), value);
        return acc;
      },
      Texts{});
}

TEST(TrieTest, InsertReturnsTheReplacedValue) {
  auto [first, none] = Trie::empty().insert(name("a:b"), 1);
  // No value means that nothing was replaced; the second insert under the same name hands back the
  // 1.
  EXPECT_EQ(none, std::nullopt);
  auto [second, replaced] = first.insert(name("a:b"), 2);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(second.find(name("a:b")), 2);
  EXPECT_EQ(first.find(name("a:b")), 1);
}

TEST(TrieTest, FindMissesAbsentNamesAndEntrylessNodes) {
  const auto trie = trie_of({{"a:b:c", 1}});
  EXPECT_EQ(trie.find(name("a:b:c")), 1);
  // "a:b" and "a:" are passed on the way to a:b:c but hold no entry, "a:b:c:d" runs past the last
  // node, and "b" leaves at the first label. find and lookup must agree on each.
  for (const auto* text : {"a:b", "a:b:", "a:", ":", "a:b:c:d", "b"}) {
    EXPECT_EQ(trie.find(name(text)), std::nullopt) << text;
    EXPECT_EQ(trie.lookup(name(text)), nullptr) << text;
  }
  EXPECT_EQ(Trie::empty().find(Name::root()), std::nullopt);
  EXPECT_EQ(Trie::empty().lookup(Name::root()), nullptr);
}

TEST(TrieTest, LookupPointsAtTheStoredValue) {
  const auto trie = trie_of({{"a:b:c", 1}, {"x", 5}});
  const int* found = trie.lookup(name("a:b:c"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, 1);
  // An entry off the changed key sequence is shared by both versions.
  const auto changed = trie.insert(name("x"), 6).first;
  // Comparing pointers, not values, shows that the entry itself is shared and was not copied into
  // the new version.
  EXPECT_EQ(changed.lookup(name("a:b:c")), found);
  EXPECT_EQ(*trie.lookup(name("x")), 5);
  EXPECT_EQ(*changed.lookup(name("x")), 6);
}

TEST(TrieTest, LabelNameAndPathOnlyNameShareOneEntry) {
  // Both spellings give the label sequence a, b, and thus one entry; the second insert therefore
  // reports the 1 as replaced.
  auto [labelled, none] = Trie::empty().insert(name("a:b"), 1);
  auto [path_only, replaced] = labelled.insert(name("a:b:"), 2);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(path_only.find(name("a:b")), 2);
  EXPECT_EQ(path_only.find(name("a:b:")), 2);
  EXPECT_EQ(texts(path_only.all()), (Texts{{"a:b:", 2}}));
  // The last insertion decides how traversals name the entry.
  EXPECT_EQ(texts(path_only.insert(name("a:b"), 3).first.all()), (Texts{{"a:b", 3}}));
}

TEST(TrieTest, RootNameIsStoredInTheRoot) {
  // ":" has no labels, so its entry sits above all the others and comes first in the traversal.
  const auto trie = trie_of({{":", 1}, {"a", 2}});
  EXPECT_EQ(trie.find(Name::root()), 1);
  EXPECT_EQ(texts(trie.all()), (Texts{{":", 1}, {":a", 2}}));
  // Removing the root's entry must not take the entries below it along.
  EXPECT_EQ(texts(trie.remove(Name::root()).all()), (Texts{{":a", 2}}));
}

TEST(TrieTest, UpdatesLeaveTheGivenTrieIntact) {
  const auto before = trie_of({{"a:b", 1}, {"a:c", 2}, {"d:", 3}});
  // Inserts below an existing entry, while the removals take out entries; neither may show through
  // in `before`.
  const auto inserted = before.insert(name("a:b:x"), 4).first;
  const auto removed = before.remove(name("a:b")).remove(name("d:"));
  EXPECT_EQ(texts(before.all()), (Texts{{"a:b", 1}, {"a:c", 2}, {"d:", 3}}));
  EXPECT_EQ(texts(inserted.all()), (Texts{{"a:b", 1}, {"a:b:x", 4}, {"a:c", 2}, {"d:", 3}}));
  EXPECT_EQ(texts(removed.all()), (Texts{{"a:c", 2}}));
}

TEST(TrieTest, RemovingAnAbsentNameChangesNothing) {
  const auto trie = trie_of({{"a:b:c", 1}, {"a:d", 2}});
  // The names stop at nodes without an entry, leave the trie at the first label, run past a stored
  // name, or are the root.
  for (const auto* text : {"a:b", "a:", "x:y", "a:b:c:d", ":"})
    EXPECT_EQ(texts(trie.remove(name(text)).all()), texts(trie.all())) << text;
}

TEST(TrieTest, RemovingKeepsChildrenAndPrunesEmptyNodes) {
  const auto trie = trie_of({{"a:", 1}, {"a:b:c", 2}});
  // Removes by the label form "a" what was stored as "a:", since both lead to the same node.
  const auto without_parent = trie.remove(name("a"));
  EXPECT_EQ(without_parent.find(name("a:")), std::nullopt);
  EXPECT_EQ(texts(without_parent.all()), (Texts{{"a:b:c", 2}}));

  // This was the last entry, so neither all() nor a fold from "a" may find anything, and the trie
  // must still accept inserts.
  const auto emptied = without_parent.remove(name("a:b:c"));
  EXPECT_TRUE(emptied.all().empty());
  EXPECT_EQ(fold_texts(emptied, path("a")), Texts{});
  EXPECT_EQ(texts(emptied.insert(name("a:b"), 3).first.all()), (Texts{{"a:b", 3}}));
}

TEST(TrieTest, CollectListsEntriesOnTheWayDeepestFirst) {
  const auto trie = trie_of({{":", 1}, {"a:", 2}, {"a:b:c", 3}, {"a:b:d", 4}, {"e", 5}});
  // a:b lies on the way but holds no entry, so it is skipped: 3 at a:b:c, 2 at a, 1 at the root.
  EXPECT_EQ(texts(trie.collect(name("a:b:c"))), (Texts{{"a:b:c", 3}, {"a:", 2}, {":", 1}}));
  // The name itself need not be stored, nor the whole way exist.
  EXPECT_EQ(texts(trie.collect(name("a:b:x:y"))), (Texts{{"a:", 2}, {":", 1}}));
  EXPECT_EQ(texts(trie.collect(Name::root())), (Texts{{":", 1}}));
  EXPECT_TRUE(Trie::empty().collect(name("a:b")).empty());
}

TEST(TrieTest, AllIsPreOrderByLabel) {
  // An entry comes before those below it, and siblings follow their labels, not the order of
  // insertion.
  EXPECT_EQ(texts(trie_of({{"b", 1}, {"a", 2}, {"a:c", 3}}).all()),
            (Texts{{":a", 2}, {"a:c", 3}, {":b", 1}}));
  // Labels are compared one by one, not the whole text. As plain text "a-" would sort before
  // "a:b", but here everything under a comes first.
  EXPECT_EQ(texts(trie_of({{"b:x", 1}, {"a:b:", 2}, {"a:b:a", 3}, {"a:a", 4}, {"a-", 5}}).all()),
            (Texts{{"a:a", 4}, {"a:b:", 2}, {"a:b:a", 3}, {":a-", 5}, {"b:x", 1}}));
}

TEST(TrieTest, FoldIsPostOrderRelativeToThePath) {
  const auto trie = trie_of({{"a:", 1}, {"a:x", 2}, {"a:y:z", 3}, {"a:w:", 4}, {"b", 5}});
  // Entries below a node come before its own, so the entry of "a" is last and, relative to the
  // path, is named ":".
  EXPECT_EQ(fold_texts(trie, path("a")),
            (Texts{{"w:", 4}, {":x", 2}, {"y:z", 3}, {":", 1}}));
  EXPECT_EQ(fold_texts(trie, Path::root()),
            (Texts{{"a:w:", 4}, {"a:x", 2}, {"a:y:z", 3}, {"a:", 1}, {":b", 5}}));
  EXPECT_EQ(fold_texts(trie, path("a:y")), (Texts{{":z", 3}}));
  EXPECT_EQ(fold_texts(trie, path("c")), Texts{});
  // The path goes on below a leaf of the trie; that gives an empty fold, not an error.
  EXPECT_EQ(fold_texts(trie, path("a:x:q")), Texts{});
}

TEST(TrieTest, FoldThreadsTheAccumulator) {
  const auto trie = trie_of({{"a:x", 2}, {"a:y", 3}, {"b", 100}});
  const auto sum = [](const Name&, int value, int acc) { return acc + value; };
  // 10 + 2 + 3 gives 15; the 100 under b lies outside the path.
  EXPECT_EQ(trie.fold(path("a"), sum, 10), 15);
  // A path that does not exist gives back the initial value.
  EXPECT_EQ(trie.fold(path("nowhere"), sum, 10), 10);
}

// No rule limits the labels of a name, and a message can carry a name of
// some hundred thousand: every walk along or below a name, and freeing a
// trie that deep, must not take stack in proportion to it.
TEST(TrieTest, NamesOfVeryManyLabelsTakeNoDeepStack) {
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "a:";
  const Name path_only = name(deep);
  const Name unikernel = name(deep + "u");
  // An optional, so that this version can be destroyed in the middle of the test. Its entries lie
  // 1, 100,000 and 100,001 labels deep.
  std::optional<Trie> trie = trie_of({{deep + "u", 1}, {deep, 2}, {"a:", 3}});

  EXPECT_EQ(trie->find(unikernel), 1);
  EXPECT_EQ(trie->find(path_only), 2);
  EXPECT_EQ(texts(trie->collect(unikernel)), (Texts{{deep + "u", 1}, {deep, 2}, {"a:", 3}}));
  EXPECT_EQ(texts(trie->all()), (Texts{{"a:", 3}, {deep, 2}, {deep + "u", 1}}));
  // Folding from "a" takes the first label off each name, which is the two characters that
  // substr(2) cuts.
  EXPECT_EQ(fold_texts(*trie, path("a")), (Texts{{deep.substr(2) + "u", 1}, {deep.substr(2), 2}, {":", 3}}));

  const Trie shorter = trie->remove(unikernel);
  EXPECT_EQ(texts(shorter.all()), (Texts{{"a:", 3}, {deep, 2}}));
  EXPECT_EQ(texts(shorter.remove(path_only).all()), (Texts{{"a:", 3}}));
  // Destroys the first version while `shorter` is alive: freeing the deep chain must not recurse,
  // and nodes that both versions use must survive.
  trie.reset();
  EXPECT_EQ(texts(shorter.all()), (Texts{{"a:", 3}, {deep, 2}}));
}

// Many siblings under one node, inserted and removed in random order, against
// a plain map; every earlier version must still read as it was.
TEST(TrieTest, ManySiblingsMatchAPlainMapAcrossVersions) {
  // A fixed seed gives the same sequence of updates on each run, so a failure can be repeated.
  std::mt19937 random(42);
  std::map<std::string, int> model;
  auto trie = Trie::empty();
  std::vector<std::pair<Trie, Texts>> versions;
  for (int step = 0; step < 4000; ++step) {
    // 4000 steps over 500 labels make replacements and removals of present names common; about one
    // step in three removes.
    const auto label = fmt::format("n{}", random() % 500);
    const auto full = "t:" + label;
    if (random() % 3 == 0) {
      model.erase(full);
      trie = trie.remove(name(full));
    } else {
      const auto [next, replaced] = trie.insert(name(full), step);
      const auto old = model.find(full);
      // Must come before the model is updated, since `old` refers to the value that the next line
      // overwrites.
      EXPECT_EQ(replaced, old == model.end() ? std::nullopt : std::optional<int>(old->second));
      model[full] = step;
      trie = next;
    }
    // Saves a version at steps 0, 500 and so on up to 3500, eight in all, each with the model's
    // contents at that moment.
    if (step % 500 == 0) versions.emplace_back(trie, Texts(model.begin(), model.end()));
  }
  // The map sorts by full text and the trie by label; the orders agree because the names share the
  // prefix "t:" and differ in one label.
  EXPECT_EQ(texts(trie.all()), Texts(model.begin(), model.end()));
  for (const auto& [text, value] : model) EXPECT_EQ(trie.find(name(text)), value);
  for (const auto& [version, expected] : versions) EXPECT_EQ(texts(version.all()), expected);
}

}  // namespace
