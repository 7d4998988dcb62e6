/*
 * Drives the list containers through adds, removals, trims, sorts and walks, and compares both
 * what is left in them and what their callbacks saw. SafeList and SyncCycleList are also shared
 * between threads, so their tests check that counts add up once the threads have joined. In those
 * two, a false result from a Range callback ends the walk. ArrayList is tested from one thread,
 * and its walk also reaches values appended while it runs.
 */
#include "foundation/lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace foundation {
namespace {

using Strings = std::vector<std::string>;

// The refused 2 leaves 1, 2, 1; adding 3 gives 1, 2, 1, 3; removing the first 1 leaves 2, 1, 3.
TEST(SafeListTest, AddRemoveExists) {
  SafeList<int> l;
  l.Add(1);
  l.Add(2);
  l.Add(1);
  EXPECT_FALSE(l.AddIfNoExists(2));
  EXPECT_TRUE(l.AddIfNoExists(3));
  EXPECT_TRUE(l.Remove(1));  // only the first of the two
  std::vector<int> seen;
  l.ForEach([&](int v) { seen.push_back(v); });
  EXPECT_EQ(seen, (std::vector<int>{2, 1, 3}));
  EXPECT_TRUE(l.Exists(1));
  EXPECT_FALSE(l.Remove(7));
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
}

TEST(SafeListTest, VisitorMayChangeTheList) {
  SafeList<int> l;
  for (int i = 1; i <= 4; ++i) l.Add(i);
  std::vector<int> seen;
  // Calling Remove and Add from inside the callback would deadlock if the walk held a
  // non-recursive lock. The list ends as 10, 20, 30, 40.
  l.ForEach([&](int v) {
    seen.push_back(v);
    l.Remove(v);
    l.Add(v * 10);  // added during the visit: not visited
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(l.Count(), 4);
  int visits = 0;
  // The first call compares 1 < 2 and goes on, the second compares 2 < 2 and stops, so two of the
  // four values are visited.
  l.Range([&](int) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

// Declared ahead because Item holds a shared_ptr to it, which an incomplete type allows, while its
// own destructor needs SafeList<Item>.
struct CountsOnDestruction;
// Equal by id, so a list entry can be removed without holding its probe.
struct Item {
  int id;
  std::shared_ptr<CountsOnDestruction> probe;
  bool operator==(const Item& o) const { return id == o.id; }
};
struct CountsOnDestruction {
  SafeList<Item>* list;
  int* seen;
  // Calls back into the list while a removed value is being destroyed, so list and seen must both
  // outlive the probe.
  ~CountsOnDestruction() { *seen = list->Count(); }
};

TEST(SafeListTest, RemovedValueIsReleasedOutsideTheLock) {
  SafeList<Item> l;
  // No count can be -1, so this value surviving would show that the destructor had not run.
  int seen = -1;
  l.Add(Item{1, std::make_shared<CountsOnDestruction>(&l, &seen)});
  l.Add(Item{2, nullptr});
  EXPECT_TRUE(l.Remove(Item{1, nullptr}));  // the list held the probe's last reference
  // One entry is left, so the value had already been taken out of the list when its probe was
  // destroyed.
  EXPECT_EQ(seen, 1);
}

TEST(SafeListTest, ConcurrentAddRemoveWhileVisiting) {
  SafeList<int> l;
  std::atomic<bool> stop{false};
  {
    std::jthread visitor([&] {
      while (!stop.load()) {
        l.ForEach([&](int v) { EXPECT_GE(v, 0); });
      }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < 3; ++t) {
      // t is captured by value because the loop changes it while the thread runs. Steps of 1000
      // keep the writers' values apart, so each removes only its own.
      writers.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          l.Add(t * 1000 + i);
          if (i % 2 == 0) l.Remove(t * 1000 + i);
        }
      });
    }
    // Joins the writers while the visitor is still walking. Only then may stop be set; without it
    // the visitor's join at the end of the block would wait forever.
    writers.clear();
    stop.store(true);
  }
  EXPECT_EQ(l.Count(), 3 * 150);
}

TEST(SyncCycleListTest, TrimsFromTheOldestEnd) {
  SyncCycleList<std::string> l;
  std::vector<Strings> removed;
  // The span only views the entry's values, so they are copied to be compared later.
  l.OnRemoveEvent = [&](std::span<const std::string> e) {
    removed.emplace_back(e.begin(), e.end());
  };
  l.ConfigMaxSize(3);
  l.Push("a", "a2");
  l.Push("b");
  l.Push("c");
  l.Push("d");
  EXPECT_EQ(l.Count(), 3);
  // The two values pushed together form one entry, so the fourth push drops "a" and "a2" in a
  // single event.
  EXPECT_EQ(removed, (std::vector<Strings>{{"a", "a2"}}));
  EXPECT_EQ(l.PeekFirst(), Strings{"b"});

  Strings order;
  // The result counts the visited entries, including the one whose callback returned false.
  EXPECT_EQ(l.Range([&](std::span<const std::string> e) {
    order.push_back(e[0]);
    return false;
  }),
            1);
  EXPECT_EQ(order, Strings{"b"});
  order.clear();
  EXPECT_EQ(l.RangeDesc([&](std::span<const std::string> e) {
    order.push_back(e[0]);
    return true;
  }),
            3);
  EXPECT_EQ(order, (Strings{"d", "c", "b"}));

  removed.clear();
  // Clearing reports the entries one by one, oldest first, just as trimming does.
  EXPECT_EQ(l.Clear(), 3);
  EXPECT_EQ(removed, (std::vector<Strings>{{"b"}, {"c"}, {"d"}}));
  EXPECT_EQ(l.Range([](std::span<const std::string>) { return true; }), 0);
}

TEST(SyncCycleListTest, UnboundedAndEmptyEntries) {
  // A maximum of zero or below means no limit, so nothing is trimmed.
  for (int max : {0, -1}) {
    SCOPED_TRACE(max);
    SyncCycleList<int> l;
    l.ConfigMaxSize(max);
    for (int i = 0; i < 2000; ++i) l.Push(i);
    l.Push();
    EXPECT_EQ(l.Count(), 2001);
    // Starts at a size no entry has, so that 0 proves the walk reached the newest, empty entry.
    std::size_t last_size = 99;
    l.RangeDesc([&](std::span<const int> e) {
      last_size = e.size();
      return false;
    });
    EXPECT_EQ(last_size, 0u);
  }
}

TEST(SyncCycleListTest, ConcurrentPushTrimAndWalk) {
  SyncCycleList<int> l;
  l.ConfigMaxSize(20);
  std::atomic<int> removed{0};
  // Atomic because the event may run on several pushing threads at once; it is set before any of
  // them starts.
  l.OnRemoveEvent = [&](std::span<const int>) { removed.fetch_add(1); };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          l.Push(i);
          l.Range([](std::span<const int> e) { return e.size() == 1; });
        }
      });
    }
  }
  EXPECT_EQ(l.Count(), 20);
  // Of 2000 pushes 20 entries stay, so 1980 must have been reported, none twice or lost.
  EXPECT_EQ(removed.load(), 4 * 500 - 20);
}

TEST(ArrayListTest, PositionsBroughtIntoRange) {
  struct Case {
    const char* name;
    std::function<void(ArrayList<std::string>&)> op;
    Strings want;
  };
  const Case cases[] = {
      {"check insert below 0", [](auto& l) { l.CheckInsert(-5, "x"); }, {"x", "a", "b", "c"}},
      {"check insert past the end", [](auto& l) { l.CheckInsert(100, "x"); }, {"a", "b", "c", "x"}},
      {"insert in the middle", [](auto& l) { l.Insert(1, "x"); }, {"a", "x", "b", "c"}},
      {"check delete past the end", [](auto& l) { l.CheckDelete(100); }, {"a", "b"}},
      {"check delete below 0", [](auto& l) { l.CheckDelete(-1); }, {"b", "c"}},
      {"delete range", [](auto& l) { l.DeleteRange(1, 3); }, {"a"}},
      {"insert list",
       [](auto& l) {
         l.InsertList(1, Strings{"x", "y"});
       },
       {"a", "x", "y", "b", "c"}},
      {"insert itself", [](auto& l) { l.InsertArrayList(3, l); }, {"a", "b", "c", "a", "b", "c"}},
      {"sort descending", [](auto& l) { l.SortDesc(); }, {"c", "b", "a"}},
  };
  // Each operation starts from a fresh a, b, c. The range's end is exclusive: DeleteRange(1, 3)
  // drops positions 1 and 2 and leaves "a".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayList<std::string> l;
    l.AppendList({"a", "b", "c"});
    c.op(l);
    EXPECT_EQ(l.List(), c.want);
  }
  ArrayList<int> empty;
  empty.CheckDelete(0);
  EXPECT_EQ(empty.Count(), 0);
}

TEST(ArrayListTest, PopsAndSorts) {
  ArrayList<int> l;
  l.AppendList({4, 1, 3, 2});
  l.DeleteRange(1, 3);  // 4, 2
  EXPECT_EQ(l.List(), (std::vector<int>{4, 2}));
  l.AppendList({3, 1});
  l.Sort();
  EXPECT_EQ(l.List(), (std::vector<int>{1, 2, 3, 4}));
  // This order puts even before odd but leaves equal parities in no promised order, so only the
  // first value's parity is checked.
  l.SortCustom([](int a, int b) { return a % 2 < b % 2; });
  EXPECT_EQ(l.List()[0] % 2, 0);
  l.Sort();
  EXPECT_EQ(l.PopHead(), 1);
  EXPECT_EQ(l.PopTail(), 4);
  EXPECT_TRUE(l.PopHeadMax(0).empty());
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.PopHeadMax(10), (std::vector<int>{2, 3}));
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.PopHead(), std::nullopt);
  EXPECT_EQ(l.PopTail(), std::nullopt);
}

TEST(ArrayListTest, RangeVisitsAppendedValues) {
  ArrayList<int> l;
  l.AppendList({1, 2});
  std::vector<int> seen;
  l.Range([&](int v) {
    seen.push_back(v);
    // 1 appends 3 and 2 appends 4; the bound keeps 3 and 4 from appending more, or the walk would
    // not end.
    if (v < 3) l.Append(v + 2);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ArrayListTest, PlainValuesSortByCompareLess) {
  ArrayList<Var> l;
  l.AppendList({Var(std::int64_t{3}), Var(std::int64_t{1}), Var(std::int64_t{2})});
  auto ints = [&] {
    std::vector<std::int64_t> out;
    for (const auto& v : l.List()) out.push_back(GetInt64Value(v, -1));
    return out;
  };
  l.SortDesc();
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{3, 2, 1}));
  l.Sort();
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(VarListTest, CyclicPick) {
  VarList list;
  EXPECT_FALSE(GetValueCycle(list, 3));
  RandVars(list, 3, [](int i) { return Var(std::int64_t{i} * 10); });
  ASSERT_EQ(list.size(), 3u);
  // Position 7 wraps to 7 % 3 = 1, whose value is 10.
  EXPECT_EQ(GetInt64Value(GetValueCycle(list, 7).value_or(Var()), -1), 10);
  EXPECT_EQ(GetInt64Value(GetValueCycle(list, 2).value_or(Var()), -1), 20);
}

}  // namespace
}  // namespace foundation
