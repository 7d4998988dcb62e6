/*
 * Checks a doubly linked list with a built-in cursor, the pool that recycles its nodes, a queue
 * with a maximum size and a queue shared between threads. The list tests follow the cursor and
 * node ownership, as removal hands the node back through an owning pointer that is empty when
 * nothing was removed. The queue tests compare what stays with what leaves, where an empty queue
 * answers nullopt. The last test runs producers, consumers and a walker at once and requires each
 * pushed number to come out exactly once.
 */
#include "foundation/linked_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace foundation {
namespace {

using List = DLinklist<std::string>;

std::string Val(const DLinkNode<std::string>* n) { return n ? n->Value : "<none>"; }

void Fill(List& l, std::initializer_list<const char*> values) {
  for (const char* v : values) l.AppendValue(v);
}

TEST(DLinklistTest, NewListIsEmpty) {
  List l;
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.First(), nullptr);
  EXPECT_EQ(l.SeekFirst(), nullptr);
  EXPECT_EQ(l.FetchNext(), nullptr);
  EXPECT_TRUE(l.List().empty());
  EXPECT_FALSE(l.RemoveFirst());
}

// The cursor can also rest before the first or after the last element. Repeated FetchNext calls at
// the end do not move it further, so a single FetchPre returns to "c".
TEST(DLinklistTest, CursorWalk) {
  List l;
  Fill(l, {"a", "b", "c"});
  EXPECT_EQ(Val(l.FetchNext()), "a");  // a new list's cursor stands before the first element
  EXPECT_EQ(Val(l.SeekFirst()), "a");
  EXPECT_EQ(Val(l.FetchNext()), "b");
  EXPECT_EQ(Val(l.FetchNext()), "c");
  EXPECT_EQ(Val(l.FetchNext()), "<none>");
  EXPECT_EQ(Val(l.FetchNext()), "<none>");  // stays at the end
  EXPECT_EQ(Val(l.FetchPre()), "c");
  EXPECT_EQ(Val(l.SeekLast()), "c");
  EXPECT_EQ(Val(l.FetchPre()), "b");
  EXPECT_EQ(Val(l.FetchPre()), "a");
  EXPECT_EQ(Val(l.FetchPre()), "<none>");
  EXPECT_EQ(Val(l.FetchNext()), "a");
  // The last element links to a tail sentinel rather than to null, so code that follows Next
  // directly has to test the tag.
  EXPECT_EQ(l.Last()->Next()->tag, DLinkNode<std::string>::kTailTag);
}

TEST(DLinklistTest, RemovingTheCursorElementMovesTheCursorOn) {
  List l;
  Fill(l, {"a", "b", "c"});
  l.SeekFirst();
  auto* b = l.FetchNext();
  auto gone = l.Remove(b);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Value, "b");
  EXPECT_EQ(Val(l.FetchPre()), "a");  // the cursor had moved to c
  EXPECT_EQ(l.List(), (std::vector<std::string>{"a", "c"}));
  // The node is still alive because gone owns it, but it belongs to no list, so the removal is
  // refused. The same holds below for a node linked into another list, which keeps its element.
  EXPECT_FALSE(l.Remove(gone.get()));  // no longer linked
  List other;
  Fill(other, {"x"});
  EXPECT_FALSE(l.Remove(other.First()));
  EXPECT_EQ(other.Count(), 1);
}

TEST(DLinklistTest, InsertToFirstAndRemoveLast) {
  List l;
  Fill(l, {"b"});
  auto n = NewDlinknodeFromPool<std::string>();
  n->Value = "a";
  // The list takes over the node, so n must not be used after the move.
  l.InsertToFirst(std::move(n));
  EXPECT_EQ(l.List(), (std::vector<std::string>{"a", "b"}));
  // The temporary owning pointer lives until the end of the full expression, long enough for Val
  // to copy the string out.
  EXPECT_EQ(Val(l.RemoveLast().get()), "b");
  EXPECT_EQ(Val(l.RemoveFirst().get()), "a");
  EXPECT_EQ(l.Count(), 0);
}

TEST(DLinklistTest, RangeDoesNotStopOnFalse) {
  List l;
  Fill(l, {"a", "b", "c"});
  int visits = 0;
  // Range gives 0 here although it visits all three elements, so its result cannot serve as a
  // visit count.
  EXPECT_EQ(l.Range([&](const std::string&) {
    ++visits;
    return false;
  }),
            0);
  EXPECT_EQ(visits, 3);
}

TEST(DLinklistTest, RangeEx) {
  struct Case {
    const char* name;
    int stop_at;  // index whose visit returns false, -1 for none
    std::set<int> remove;
    int want;
    std::vector<std::string> want_left;
    std::vector<std::string> want_removed;
  };
  // The result is the index of the stopping element, or the element count when the walk runs
  // through: stopping at the third of five gives 2, no stop gives 5.
  const Case cases[] = {
      {"runs through", -1, {}, 5, {"a", "b", "c", "d", "e"}, {}},
      {"stops at the third", 2, {}, 2, {"a", "b", "c", "d", "e"}, {}},
      {"removes flagged", -1, {0, 3}, 5, {"b", "c", "e"}, {"a", "d"}},
      {"removes the stopping element", 1, {1}, 1, {"a", "c", "d", "e"}, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List l;
    Fill(l, {"a", "b", "c", "d", "e"});
    std::vector<std::string> removed;
    const int got = l.RangeEx(
        [&](int i, std::string&, bool& remove) {
          // The flag is honoured even when the same call returns false, so the element that stops
          // the walk can still be removed. Indexes do not shift after a removal: flagging 0 and 3
          // takes out "a" and "d".
          remove = c.remove.contains(i);
          return i != c.stop_at;
        },
        [&](DLinkNodePtr<std::string> n) { removed.push_back(n->Value); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(l.List(), c.want_left);
    EXPECT_EQ(removed, c.want_removed);
  }
  List empty;
  EXPECT_EQ(empty.RangeEx([](int, std::string&, bool&) { return true; }), 0);
}

// A type of its own selects a separate DLinkNodePool instantiation, so nodes used by the other
// tests do not disturb the idle count.
struct PoolProbe {
  int x = 0;
};

TEST(DLinkNodePoolTest, NodeGivenBackTwiceEntersOnce) {
  auto& pool = DLinkNodePool<PoolProbe>::Instance();
  // Calling release gives up the smart pointer's ownership, so the test can return the node by
  // hand without a second automatic return.
  auto* n = NewDlinknodeFromPool<PoolProbe>().release();
  const auto idle = pool.IdleCount();
  n->Value.x = 5;
  EXPECT_TRUE(n->release2Pool());
  // A node entered twice could later be handed to two owners at once, so the second return must be
  // refused and the idle count may grow by one only.
  EXPECT_FALSE(n->release2Pool());
  EXPECT_EQ(pool.IdleCount(), idle + 1);
  auto again = NewDlinknodeFromPool<PoolProbe>();
  EXPECT_EQ(again.get(), n);  // recycled, with its value cleared
  EXPECT_EQ(again->Value.x, 0);
  // This node lives on the stack and did not come from the pool, which must not keep a pointer to
  // it.
  DLinkNode<PoolProbe> outside;
  EXPECT_FALSE(outside.release2Pool());
}

TEST(QueueMaxTest, PushDropsOldest) {
  struct Case {
    const char* name;
    std::int64_t max;
    std::int64_t max_after;  // set after the first three pushes
    std::vector<std::string> want_left;
    std::vector<std::string> want_removed;
  };
  // A maximum of 0 still leaves the entry just pushed. Lowering the maximum drops nothing by
  // itself, and the next push removes only one entry: with three queued and a new maximum of 1,
  // pushing "d" drops "a" and leaves three.
  const Case cases[] = {
      {"maximum 3", 3, 3, {"b", "c", "d"}, {"a"}},
      {"maximum 0 keeps the newest", 0, 0, {"d"}, {"a", "b", "c"}},
      {"no bound", -1, -1, {"a", "b", "c", "d"}, {}},
      {"lowered maximum drops one per push", -1, 1, {"b", "c", "d"}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueMax<std::string> q;
    std::vector<std::string> removed;
    q.OnRemoveFunc = [&](QueueMax<std::string>&, const std::string& v) { removed.push_back(v); };
    q.ConfigMaxQueueSize(c.max);
    for (const char* v : {"a", "b", "c"}) q.Push(v);
    q.ConfigMaxQueueSize(c.max_after).Push("d");
    EXPECT_EQ(q.PeekAll(), c.want_left);
    EXPECT_EQ(q.PeekLast(), c.want_left);
    EXPECT_EQ(removed, c.want_removed);
  }
}

TEST(QueueMaxTest, EveryLeavingEntryReachesTheCallback) {
  QueueMax<int> q;
  q.ConfigMaxQueueSize(-1);
  std::vector<int> removed;
  q.OnRemoveFunc = [&](QueueMax<int>&, const int& v) { removed.push_back(v); };
  for (int i = 1; i <= 5; ++i) q.Push(i);
  EXPECT_EQ(q.Pop(), 1);
  q.Range([](int, int& v, bool& remove) {
    remove = v % 2 == 0;
    return true;
  });
  // Entry 1 left through Pop, 2 and 4 through the Range flag; both ways report to OnRemoveFunc.
  // Peek and the Fetch calls below leave the entries in place and add nothing to the record.
  EXPECT_EQ(removed, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(q.PeekAll(), (std::vector<int>{3, 5}));
  EXPECT_EQ(q.Peek(), 3);
  EXPECT_EQ(q.FetchLast(), 5);
  EXPECT_EQ(q.FetchPre(), 3);
  EXPECT_EQ(q.FetchPre(), std::nullopt);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 5);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(removed, (std::vector<int>{1, 2, 4, 3, 5}));
}

TEST(QueueMaxTest, CheckMatchN) {
  struct Case {
    const char* name;
    std::vector<int> entries;
    int n;
    bool want;
    std::vector<std::pair<int, int>> want_calls;
  };
  // The callback gets neighbouring pairs as older and newer, starting from the newest pair, so n
  // entries need n - 1 calls. For 9, 1, 2 with n 2 only the pair 1, 2 is compared, and the 9 plays
  // no part.
  const Case cases[] = {
      {"n 1 is false", {1, 2, 3}, 1, false, {}},
      {"n above the count", {1, 2}, 3, false, {}},
      {"newest three ascending", {1, 2, 3}, 3, true, {{2, 3}, {1, 2}}},
      {"only the newest n count", {9, 1, 2}, 2, true, {{1, 2}}},
      {"mismatch stops", {3, 1, 2}, 3, false, {{1, 2}, {3, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueMax<int> q;
    q.ConfigMaxQueueSize(-1);
    for (int v : c.entries) q.Push(v);
    std::vector<std::pair<int, int>> calls;
    EXPECT_EQ(q.CheckMatchN(c.n,
                            [&](int older, int newer) {
                              calls.emplace_back(older, newer);
                              return older < newer;
                            }),
              c.want);
    EXPECT_EQ(calls, c.want_calls);
  }
}

TEST(SyncQueueTest, PopTaskArgMaxFunc) {
  SyncQueue<int> q;
  for (int i = 1; i <= 5; ++i) q.Push(i);
  std::vector<int> taken;
  // The item whose callback returns false has already left the queue and is counted: the walk ends
  // at 2, below the limit of 3, and 3 becomes the front.
  EXPECT_EQ(q.PopTaskArgMaxFunc(3,
                                [&](int v) {
                                  taken.push_back(v);
                                  return taken.size() < 2;
                                }),
            2);
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(q.Peek(), 3);
  q.Reset();
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(SyncQueueTest, RangeWorksOnASnapshot) {
  SyncQueue<int> q;
  for (int i = 1; i <= 4; ++i) q.Push(i);
  std::vector<int> seen;
  // The callback uses the queue itself, so Range must not hold a non-recursive lock while calling
  // it. After the first visit the queue holds 2, 3, 4, 1; the flags then remove 3 but spare the
  // new 1, because removal goes by the entry and not by its value.
  q.Range([&](int i, const int& v, bool& remove) {
    seen.push_back(v);
    if (i == 0) {
      EXPECT_EQ(q.Pop(), 1);  // popped by someone else: the removal below changes nothing
      q.Push(1);              // a new item with the same value, after the snapshot
    }
    remove = v == 1 || v == 3;
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_EQ(q.Pop(), 1);  // the re-pushed item survived the removal request
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(SyncQueueTest, ConcurrentProducersConsumersAndWalkers) {
  SyncQueue<int> q;
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  std::atomic<int> producers_left{kProducers};
  // Sized up front, so each consumer appends to its own inner vector without a lock and without
  // the outer one moving.
  std::vector<std::vector<int>> popped(3);
  {
    // The jthread destructors join at the end of this block, so all threads have finished before
    // the results are read.
    std::vector<std::jthread> threads;
    for (int p = 0; p < kProducers; ++p) {
      // The producer number is captured by value because the loop variable changes while the
      // threads run.
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) q.Push(p * kPerProducer + i);
        producers_left.fetch_sub(1);
      });
    }
    for (auto& out : popped) {
      threads.emplace_back([&q, &out, &producers_left] {
        for (;;) {
          // Has to be read before the pop. Read afterwards, a producer could push its last items
          // between an empty pop and the check, and the consumer would leave them behind.
          const bool done = producers_left.load() == 0;
          const int n = q.PopTaskArgMaxFunc(16, [&](int v) {
            out.push_back(v);
            return true;
          });
          if (n == 0 && done) return;
        }
      });
    }
    threads.emplace_back([&] {
      while (producers_left.load() > 0) {
        q.Range([](int, const int&, bool&) { return true; });
      }
    });
  }
  std::vector<int> all;
  for (const auto& out : popped) all.insert(all.end(), out.begin(), out.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  // Each producer pushes its own range of 2000 numbers, so the sorted total must be 0 to 7999; a
  // lost or doubled item shifts the values and fails at that index.
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace foundation
