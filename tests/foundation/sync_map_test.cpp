#include "foundation/sync_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace foundation {
namespace {

using Map = SyncMap<std::string, int>;

// One step on the map and what it must answer.
struct Step {
  enum Kind { kStore, kLoad, kLoadOrStore, kLoadAndDelete, kRemove } kind;
  std::string key;
  int value = 0;                 // stored / offered value
  std::optional<int> want = {};  // loaded value (LoadOrStore: the value that ends up stored)
  bool want_loaded = false;      // LoadOrStore's loaded flag
};

struct MapCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(SyncMapTest, Operations) {
  using S = Step;
  const MapCase cases[] = {
      {"zero map",
       {{S::kLoad, "a", 0, std::nullopt},
        {S::kLoadAndDelete, "a", 0, std::nullopt},
        {S::kRemove, "a", 0, std::nullopt}}},
      {"store and load", {{S::kStore, "a", 1}, {S::kLoad, "a", 0, 1}, {S::kLoad, "b", 0, {}}}},
      {"store replaces", {{S::kStore, "a", 1}, {S::kStore, "a", 2}, {S::kLoad, "a", 0, 2}}},
      {"store delete store",
       {{S::kStore, "a", 1},
        {S::kLoadAndDelete, "a", 0, 1},
        {S::kLoad, "a", 0, {}},
        {S::kStore, "a", 3},
        {S::kLoad, "a", 0, 3}}},
      {"delete after promotion then store",
       {{S::kStore, "a", 1},
        {S::kLoad, "a", 0, 1},  // one miss promotes the one dirty key
        {S::kRemove, "a", 0, 1},
        {S::kStore, "b", 2},  // b's dirty map expunges a
        {S::kLoad, "a", 0, {}},
        {S::kStore, "a", 4},
        {S::kLoad, "a", 0, 4},
        {S::kLoad, "b", 0, 2}}},
      {"load or store on present key",
       {{S::kStore, "a", 1}, {S::kLoadOrStore, "a", 9, 1, true}, {S::kLoad, "a", 0, 1}}},
      {"load or store on absent key",
       {{S::kLoadOrStore, "a", 9, 9, false}, {S::kLoadOrStore, "a", 8, 9, true}}},
      {"load or store on deleted key",
       {{S::kStore, "a", 1},
        {S::kLoad, "a", 0, 1},
        {S::kRemove, "a", 0, 1},
        {S::kLoadOrStore, "a", 5, 5, false},
        {S::kLoad, "a", 0, 5}}},
      {"delete absent",
       {{S::kStore, "a", 1},
        {S::kLoadAndDelete, "b", 0, {}},
        {S::kRemove, "b", 0, {}},
        {S::kLoad, "a", 0, 1}}},
      {"many keys survive promotions",
       {{S::kStore, "a", 1},
        {S::kStore, "b", 2},
        {S::kStore, "c", 3},
        {S::kLoad, "a", 0, 1},
        {S::kLoad, "b", 0, 2},
        {S::kLoad, "c", 0, 3},
        {S::kStore, "d", 4},
        {S::kLoad, "d", 0, 4},
        {S::kRemove, "b", 0, 2},
        {S::kLoad, "a", 0, 1},
        {S::kLoad, "b", 0, {}},
        {S::kLoad, "c", 0, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map m;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      SCOPED_TRACE(i);
      switch (s.kind) {
        case S::kStore:
          m.Store(s.key, s.value);
          break;
        case S::kLoad:
          EXPECT_EQ(m.Load(s.key), s.want);
          break;
        case S::kLoadOrStore: {
          auto [v, loaded] = m.LoadOrStore(s.key, s.value);
          EXPECT_EQ(v, s.want);
          EXPECT_EQ(loaded, s.want_loaded);
          break;
        }
        case S::kLoadAndDelete:
          EXPECT_EQ(m.LoadAndDelete(s.key), s.want);
          break;
        case S::kRemove:
          EXPECT_EQ(m.Remove(s.key), s.want.has_value());
          break;
      }
    }
  }
}

TEST(SyncMapTest, VisitorMayStoreAndDeleteKeysOfTheSameMap) {
  Map m;
  for (int i = 0; i < 10; ++i) m.Store("k" + std::to_string(i), i);
  m.Store("late", 100);  // leaves the map amended: the walk promotes first
  std::set<std::string> seen;
  m.Range([&](const std::string& k, int v) {
    EXPECT_TRUE(seen.insert(k).second) << "visited twice: " << k;
    if (v % 2 == 0) m.Delete(k);
    m.Store("new-" + k, v);
    return true;
  });
  EXPECT_EQ(seen.size(), 11u);
  for (int i = 0; i < 10; ++i) {
    const std::string k = "k" + std::to_string(i);
    EXPECT_EQ(m.Load(k).has_value(), i % 2 == 1) << k;
    EXPECT_EQ(m.Load("new-" + k), i) << k;
  }
  int stop_after = 0;
  m.Range([&](const std::string&, int) { return ++stop_after < 3; });
  EXPECT_EQ(stop_after, 3);
}

// A value whose destructor looks into the map that held it.
struct Reentrant {
  SyncMap<std::string, std::shared_ptr<Reentrant>>* map;
  int* lookups;
  ~Reentrant() {
    (void)map->Load("other");
    ++*lookups;
  }
};

TEST(SyncMapTest, ReplacedValueIsReleasedOutsideTheLock) {
  SyncMap<std::string, std::shared_ptr<Reentrant>> m;
  int lookups = 0;
  m.Store("a", std::make_shared<Reentrant>(&m, &lookups));  // a new key: dirty map
  m.Store("a", nullptr);  // replaced under the lock; the old value dies after it
  EXPECT_EQ(lookups, 1);
}

// A process-wide map can outlive everything else at exit with values whose destructors still
// look it up (a plug-in releasing its links): they must find an empty map, not a torn one.
TEST(SyncMapTest, ValuesDestroyedWithTheMapMayLookItUp) {
  struct Looker {
    SyncMap<std::string, std::shared_ptr<Looker>>* map;
    int* lookups;
    int* found;
    ~Looker() {
      for (int k = 0; k < 64; ++k) *found += map->Load("k" + std::to_string(k)).has_value();
      ++*lookups;
    }
  };
  int lookups = 0;
  int found = 0;
  {
    SyncMap<std::string, std::shared_ptr<Looker>> m;
    // Half the keys in a published snapshot, half in the dirty map.
    for (int k = 0; k < 32; ++k) {
      m.Store("k" + std::to_string(k), std::make_shared<Looker>(&m, &lookups, &found));
    }
    for (int i = 0; i < 64; ++i) (void)m.Load("missing");
    for (int k = 32; k < 64; ++k) {
      m.Store("k" + std::to_string(k), std::make_shared<Looker>(&m, &lookups, &found));
    }
  }
  EXPECT_EQ(lookups, 64);
  EXPECT_EQ(found, 0);
}

// A value destroyed with the map may store into it (a plug-in re-registering something as it
// goes): what it stores is released too, with the map still whole, and nothing is left over.
TEST(SyncMapTest, ValuesDestroyedWithTheMapMayStoreIntoIt) {
  struct Storer {
    SyncMap<std::string, std::shared_ptr<Storer>>* map;
    int* destroyed;
    int depth;
    ~Storer() {
      // The value stored here looks the map up again as it goes.
      if (depth < 2)
        map->Store("late" + std::to_string(depth),
                   std::make_shared<Storer>(map, destroyed, depth + 1));
      (void)map->Load("late0");
      ++*destroyed;
    }
  };
  int destroyed = 0;
  {
    SyncMap<std::string, std::shared_ptr<Storer>> m;
    m.Store("a", std::make_shared<Storer>(&m, &destroyed, 0));
    for (int i = 0; i < 4; ++i) (void)m.Load("missing");  // "a" published in the snapshot
    m.Store("b", std::make_shared<Storer>(&m, &destroyed, 2));
  }
  EXPECT_EQ(destroyed, 4);
}

// The slot's old values are released outside its flag, on every path: a value whose
// destructor reads the slot would otherwise wait for itself for ever.
TEST(SharedSlotTest, ValuesAreReleasedOutsideTheFlagOnEveryPath) {
  struct Reader {
    SharedSlot<Reader>* slot = nullptr;
    ~Reader() {
      if (slot != nullptr) (void)slot->load();
    }
  };
  auto run = [](auto step) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    std::thread([step, done] {
      step();
      done->set_value();
    }).detach();
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  // Shared with the steps, which would outlive a failing test.
  auto slot = std::make_shared<SharedSlot<Reader>>(std::make_shared<Reader>());
  const auto reader = [slot] {
    auto r = std::make_shared<Reader>();
    r->slot = slot.get();
    return r;
  };
  EXPECT_TRUE(run([slot, reader] {
    slot->store(reader());
    slot->store(nullptr);
  })) << "store";
  EXPECT_TRUE(run([slot, reader] {
    slot->store(reader());
    (void)slot->exchange(nullptr);
  })) << "exchange";
  EXPECT_TRUE(run([slot, reader] {
    auto expected = reader();  // not the slot's value: the call fails and replaces it
    EXPECT_FALSE(slot->compare_exchange(expected, nullptr));
  })) << "failed compare_exchange";
  EXPECT_TRUE(run([slot, reader] {
    slot->store(reader());
    auto expected = slot->load();
    EXPECT_TRUE(slot->compare_exchange(expected, nullptr));
  })) << "compare_exchange";
}

// Every thread owns its own keys (store, delete, store again, misses on fresh keys that
// promote) and all threads fight over shared keys with LoadOrStore and deletes, while walkers
// run. Under ThreadSanitizer this checks the lock-free paths; the final values check that no
// store was lost.
TEST(SyncMapTest, ConcurrentStress) {
  Map m;
  constexpr int kWriters = 6;
  constexpr int kRounds = 400;
  std::atomic<bool> stop{false};
  std::atomic<int> shared_first_stores{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        const std::string own = "own" + std::to_string(t) + "-";
        for (int r = 0; r < kRounds; ++r) {
          const std::string k = own + std::to_string(r % 50);
          m.Store(k, r);
          EXPECT_EQ(m.Load(k), r);
          EXPECT_EQ(m.LoadAndDelete(k), r);
          EXPECT_FALSE(m.Load(k));
          m.Store(k, r + 1);
          EXPECT_FALSE(m.Load(own + "fresh" + std::to_string(r)));  // a miss
          m.Store(own + "fresh" + std::to_string(r), r);
          const std::string sk = "shared" + std::to_string(r);
          auto [v, loaded] = m.LoadOrStore(sk, t);
          if (!loaded) shared_first_stores.fetch_add(1);
          EXPECT_GE(v, 0);
          EXPECT_LT(v, kWriters);
          if (r % 7 == 0) m.Remove("shared" + std::to_string(r / 2));
        }
      });
    }
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          std::set<std::string> seen;
          m.Range([&](const std::string& k, int) {
            EXPECT_TRUE(seen.insert(k).second);
            return true;
          });
        }
      });
    }
    for (int t = 0; t < kWriters; ++t) threads[t].join();
    stop.store(true);
  }
  for (int t = 0; t < kWriters; ++t) {
    const std::string own = "own" + std::to_string(t) + "-";
    for (int i = 0; i < 50; ++i) {
      // The last round that touched key i stored that round + 1.
      const int last = kRounds - 50 + i;
      EXPECT_EQ(m.Load(own + std::to_string(i)), last + 1);
    }
    EXPECT_EQ(m.Load(own + "fresh" + std::to_string(kRounds - 1)), kRounds - 1);
  }
  // Deleted shared keys may be stored again by a later LoadOrStore, so at least one first
  // store per shared key.
  EXPECT_GE(shared_first_stores.load(), kRounds);
}

TEST(SyncMapTest, ConcurrentLoadOrStoreFuncKeepsOneValue) {
  GSyncMapGroup<std::string, std::shared_ptr<int>> group;
  constexpr int kThreads = 8;
  std::atomic<int> created{0};
  std::atomic<int> discarded{0};
  std::vector<std::shared_ptr<int>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        got[t] = group.LoadOrStoreFunc(
            "k",
            [&] {
              created.fetch_add(1);
              return std::make_shared<int>(t);
            },
            [&](const std::shared_ptr<int>&) { discarded.fetch_add(1); });
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(created.load() - 1, discarded.load());
  int calls = 0;
  auto [v, loaded] = group.LoadOrStoreFunc2("k", [&] {
    ++calls;
    return std::make_shared<int>(-1);
  });
  EXPECT_TRUE(loaded);
  EXPECT_EQ(v, got[0]);
  EXPECT_EQ(calls, 0);
}

TEST(SyncMapTest, ConcurrentClearWhileStoring) {
  GSyncMapGroup<int, int> group;
  for (int i = 0; i < 100; ++i) group.Store(i, i);
  {
    std::jthread writer([&] {
      for (int i = 100; i < 300; ++i) group.Store(i, i);
    });
    group.Clear();
  }
  // Keys stored during the walk may survive; every survivor is one of the late keys.
  group.Range([](int k, int) {
    EXPECT_GE(k, 100);
    return true;
  });
  group.Clear();
  EXPECT_EQ(group.Count(), 0);
}

TEST(GSyncMapGroupTest, Listings) {
  GSyncMapGroup<std::string, int> g;
  EXPECT_EQ(g.Get("x", -1), -1);
  EXPECT_FALSE(g.Contain("x"));
  EXPECT_FALSE(g.PickFirst(nullptr, nullptr));
  for (int i = 1; i <= 5; ++i) g.Set("k" + std::to_string(i), i);
  EXPECT_EQ(g.Count(), 5);
  EXPECT_EQ(g.CountFunc([](const std::string&, int v) { return v > 2; }), 3);
  auto odd = [](const std::string&, int v) { return v % 2 == 1; };
  auto desc = [](int a, int b) { return a > b; };
  EXPECT_EQ(g.ListEx(odd, desc), (std::vector<int>{5, 3, 1}));
  EXPECT_EQ(g.ListSorted([](int a, int b) { return a < b; }), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(g.PickFirst(odd, desc), 5);
  EXPECT_FALSE(g.PickFirst([](const std::string&, int v) { return v > 9; }, nullptr));
  std::vector<std::string> keys;
  g.ListRangeV2(
      nullptr, [](const std::string& ka, int, const std::string& kb, int) { return ka > kb; },
      [&](const std::string& k, int) {
        keys.push_back(k);
        return keys.size() < 2;
      });
  EXPECT_EQ(keys, (std::vector<std::string>{"k5", "k4"}));
  EXPECT_EQ(g.RemoveAndGet("k1"), 1);
  EXPECT_FALSE(g.RemoveEx("k1"));
  EXPECT_EQ(g.Count(), 4);
}

TEST(GSyncMapGroupTest, ValAsString) {
  struct Case {
    const char* name;
    std::vector<std::any> values;
    int order;
    std::string want;
  };
  const Case cases[] = {
      {"empty group", {}, 0, ""},
      {"texts ascending, number left out", {std::string("b"), 7, std::string("a")}, 0, "a,b"},
      {"texts descending", {std::string("b"), std::string("c"), std::string("a")}, 1, "c,b,a"},
      {"negative order descends", {std::string("a"), std::string("b")}, -1, "b,a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GSyncMapGroup<int, std::any> g;
    for (std::size_t i = 0; i < c.values.size(); ++i) g.Store(static_cast<int>(i), c.values[i]);
    EXPECT_EQ(g.ValAsString2(",", nullptr, c.order), c.want);
  }
}

// A plain-value object that matches search keys equal to its tag and orders by its name.
class Tagged : public VarObject, public ISearchVal, public ICompareLess {
 public:
  Tagged(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}
  std::string String() const override { return name_; }
  bool SearchVal(const Var& key) const override { return GetStrValue(key, "") == tag_; }
  bool CompareLess(const Var& other) const override { return name_ < VarText(other); }

 private:
  std::string name_;
  std::string tag_;
};

TEST(GSyncMapGroupTest, PlainValues) {
  GSyncMapGroup<std::string, Var> g;
  g.Store("b", Var(std::make_shared<Tagged>("b", "keep")));
  g.Store("a", Var(std::make_shared<Tagged>("a", "keep")));
  g.Store("c", Var(std::make_shared<Tagged>("c", "drop")));
  g.Store("n", Var(std::int64_t{7}));
  g.Store("t", Var("2.5"));
  auto names = [](const std::vector<Var>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(VarText(v));
    return out;
  };
  g.Remove("t");
  EXPECT_EQ(names(g.FilterAndSort(Var("keep"))), (std::vector<std::string>{"7", "a", "b"}));
  EXPECT_EQ(names(g.FilterAndSort(Var())), (std::vector<std::string>{"7", "a", "b", "c"}));
  std::vector<int> indexes;
  g.FilterAndSortRange(Var("keep"), [&](int i, const Var&) {
    indexes.push_back(i);
    return i < 1;
  });
  EXPECT_EQ(indexes, (std::vector<int>{0, 1}));

  g.Store("t", Var("2.5"));
  EXPECT_EQ(g.AsInt32("t", -1), 3);
  EXPECT_EQ(g.AsInt32("absent", -1), -1);
  EXPECT_EQ(g.AsString("n", "?"), "7");
  EXPECT_EQ(g.AsString("absent", "?"), "?");
  EXPECT_EQ(g.ValAsString2("|", nullptr, 0), "2.5");
}

TEST(GSyncMapTest, CheckGetGroupGivesOneGroupPerName) {
  GSyncMap<std::string, int> groups;
  auto a = groups.CheckGetGroup("plugs");
  a->Store("x", 1);
  EXPECT_EQ(groups.CheckGetGroup("plugs"), a);
  EXPECT_EQ(groups.CheckGetGroup("plugs")->Get("x", 0), 1);
  EXPECT_NE(groups.CheckGetGroup("other"), a);
}

}  // namespace
}  // namespace foundation
