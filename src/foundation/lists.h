#pragma once
// Lists: SafeList (values under a read-write lock, visited without it), SyncCycleList (entries
// of values trimmed from the oldest end to a maximum), ArrayList (no lock; insert, delete, pop
// at either end, sort) and the cyclic pick over a VarList.
// Threading: SafeList and SyncCycleList are safe from any thread and never hold their lock
// while a caller's function runs; ArrayList and the VarList helpers take no lock.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/linked_queue.h"
#include "foundation/super_value.h"

namespace foundation {

// Values under a read-write lock. Writers replace the list instead of changing it in place,
// so ForEach and Range visit the list as it was when they began, without the lock, and may
// add or remove values of the same list. T needs ==.
template <class T>
class SafeList {
 public:
  SafeList() : list_(Empty()) {}
  SafeList(const SafeList&) = delete;
  SafeList& operator=(const SafeList&) = delete;

  // Writers keep the list they replace in `old`, declared before the lock, so the values'
  // destructors never run under it.
  void Add(T value) {
    ListPtr old;
    std::unique_lock lk(lock_);
    auto next = std::make_shared<std::vector<T>>(*list_);
    next->push_back(std::move(value));
    old = std::exchange(list_, std::move(next));
  }

  bool AddIfNoExists(T value) {
    ListPtr old;
    std::unique_lock lk(lock_);
    if (std::find(list_->begin(), list_->end(), value) != list_->end()) return false;
    auto next = std::make_shared<std::vector<T>>(*list_);
    next->push_back(std::move(value));
    old = std::exchange(list_, std::move(next));
    return true;
  }

  // Removes the first equal value.
  bool Remove(const T& value) {
    ListPtr old;
    std::unique_lock lk(lock_);
    auto it = std::find(list_->begin(), list_->end(), value);
    if (it == list_->end()) return false;
    auto next = std::make_shared<std::vector<T>>(*list_);
    next->erase(next->begin() + (it - list_->begin()));
    old = std::exchange(list_, std::move(next));
    return true;
  }

  bool Exists(const T& value) const {
    std::shared_lock lk(lock_);
    return std::find(list_->begin(), list_->end(), value) != list_->end();
  }

  int Count() const {
    std::shared_lock lk(lock_);
    return static_cast<int>(list_->size());
  }

  void Clear() {
    ListPtr old = Empty();
    std::unique_lock lk(lock_);
    list_.swap(old);
  }

  template <class Fn>
  void ForEach(Fn&& fn) const {
    auto snap = Snapshot();
    for (const auto& v : *snap) fn(v);
  }

  // visit(value) until it returns false.
  template <class Visit>
  void Range(Visit&& visit) const {
    auto snap = Snapshot();
    for (const auto& v : *snap) {
      if (!visit(v)) break;
    }
  }

 private:
  using ListPtr = std::shared_ptr<const std::vector<T>>;
  static ListPtr Empty() {
    auto v = std::make_shared<std::vector<T>>();
    v->reserve(1024);
    return v;
  }
  ListPtr Snapshot() const {
    std::shared_lock lk(lock_);
    return list_;
  }

  mutable std::shared_mutex lock_;
  ListPtr list_;
};

// Entries (each the values of one Push) under a read-write lock, oldest first, trimmed to a
// maximum from the oldest end. Trimmed and removed entries reach OnRemoveEvent. Visitors and
// OnRemoveEvent run with no lock held.
template <class T>
class SyncCycleList {
 public:
  using Entry = std::vector<T>;
  std::function<void(std::span<const T>)> OnRemoveEvent;

  SyncCycleList() = default;
  SyncCycleList(const SyncCycleList&) = delete;
  SyncCycleList& operator=(const SyncCycleList&) = delete;

  // 0 or less: no bound.
  SyncCycleList& ConfigMaxSize(std::int32_t n) {
    max_size_.store(n);
    return *this;
  }
  std::int32_t Count() const { return count_.load(); }

  template <class... Args>
  void Push(Args&&... values) {
    Entry e;
    e.reserve(sizeof...(Args));
    (e.emplace_back(std::forward<Args>(values)), ...);
    PushEntry(std::move(e));
  }

  void PushEntry(Entry e) {
    auto n = NewDlinknodeFromPool<Entry>();
    n->Value = std::move(e);
    {
      std::unique_lock lk(lock_);
      dlist_.Append(std::move(n));
      count_.store(dlist_.Count());
    }
    const std::int32_t max = max_size_.load();
    if (max <= 0) return;
    while (Count() > max) {
      if (!RemoveFirst()) break;
    }
  }

  std::optional<Entry> PeekFirst() const {
    std::shared_lock lk(lock_);
    auto* n = dlist_.First();
    if (!n) return std::nullopt;
    return n->Value;
  }

  std::optional<Entry> RemoveFirst() {
    DLinkNodePtr<Entry> n;
    {
      std::unique_lock lk(lock_);
      n = dlist_.RemoveFirst();
      count_.store(dlist_.Count());
    }
    if (!n) return std::nullopt;
    Entry e = std::move(n->Value);
    n.reset();
    if (OnRemoveEvent) OnRemoveEvent(std::span<const T>(e));
    return e;
  }

  // visit(values) oldest first until it returns false; gives the number of visits made.
  template <class Visit>
  int Range(Visit&& visit) const {
    auto all = Copy();
    int n = 0;
    for (const auto& e : all) {
      ++n;
      if (!visit(std::span<const T>(e))) break;
    }
    return n;
  }

  // The same, newest first.
  template <class Visit>
  int RangeDesc(Visit&& visit) const {
    auto all = Copy();
    int n = 0;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      ++n;
      if (!visit(std::span<const T>(*it))) break;
    }
    return n;
  }

  int Clear() {
    int n = 0;
    while (RemoveFirst()) ++n;
    return n;
  }

 private:
  std::vector<Entry> Copy() const {
    std::shared_lock lk(lock_);
    return dlist_.List();
  }

  mutable std::shared_mutex lock_;
  DLinklist<Entry> dlist_;
  std::atomic<std::int32_t> count_{0};
  std::atomic<std::int32_t> max_size_{1024};
};

// Values in order without a lock. Positions count from 0. Sorting is not stable.
template <class T>
class ArrayList {
 public:
  using TCompareLess = std::function<bool(const T&, const T&)>;

  ArrayList() { lst_.reserve(24); }

  void Append(T value) { lst_.push_back(std::move(value)); }
  void AppendList(std::initializer_list<T> values) {
    lst_.insert(lst_.end(), values.begin(), values.end());
  }
  void AppendList(std::span<const T> values) {
    lst_.insert(lst_.end(), values.begin(), values.end());
  }

  // 0 <= i <= Count().
  void Insert(std::size_t i, T value) { lst_.insert(lst_.begin() + Pos(i), std::move(value)); }
  // Insert with i brought into range.
  void CheckInsert(std::int64_t i, T value) {
    Insert(static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, Size())), std::move(value));
  }
  void InsertList(std::size_t i, std::span<const T> values) {
    lst_.insert(lst_.begin() + Pos(i), values.begin(), values.end());
  }
  void InsertArrayList(std::size_t i, const ArrayList& other) {
    const std::vector<T> copy = other.lst_;  // other may be this list
    InsertList(i, copy);
  }

  // 0 <= i < Count().
  void Delete(std::size_t i) {
    if (i < lst_.size()) lst_.erase(lst_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Delete with i brought into range; an empty list is left unchanged.
  void CheckDelete(std::int64_t i) {
    if (lst_.empty()) return;
    Delete(static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, Size() - 1)));
  }
  // Removes positions a .. b-1.
  void DeleteRange(std::size_t a, std::size_t b) {
    b = std::min(b, lst_.size());
    if (a >= b) return;
    lst_.erase(lst_.begin() + static_cast<std::ptrdiff_t>(a),
               lst_.begin() + static_cast<std::ptrdiff_t>(b));
  }

  int Count() const { return static_cast<int>(lst_.size()); }
  const std::vector<T>& List() const { return lst_; }

  // visit(value) from position 0 while below the count (read again before each visit), so
  // values the visitor appends are visited too.
  template <class Visit>
  void Range(Visit&& visit) {
    for (std::size_t i = 0; i < lst_.size(); ++i) {
      const T v = lst_[i];  // the visitor may grow the list
      if (!visit(v)) break;
    }
  }

  std::optional<T> PopHead() {
    if (lst_.empty()) return std::nullopt;
    T v = std::move(lst_.front());
    lst_.erase(lst_.begin());
    return v;
  }
  std::optional<T> PopTail() {
    if (lst_.empty()) return std::nullopt;
    T v = std::move(lst_.back());
    lst_.pop_back();
    return v;
  }
  // Removes and gives the first n values (all when fewer).
  std::vector<T> PopHeadMax(std::size_t n) {
    n = std::min(n, lst_.size());
    std::vector<T> out(std::make_move_iterator(lst_.begin()),
                       std::make_move_iterator(lst_.begin() + static_cast<std::ptrdiff_t>(n)));
    lst_.erase(lst_.begin(), lst_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  std::vector<T> PopHeadMaxCopy(std::size_t n) { return PopHeadMax(n); }

  // Ascending by CompareLess for plain values, by < otherwise.
  void Sort() {
    std::sort(lst_.begin(), lst_.end(), [](const T& a, const T& b) { return Less(a, b); });
  }
  void SortDesc() {
    std::sort(lst_.begin(), lst_.end(), [](const T& a, const T& b) { return Less(b, a); });
  }
  void SortCustom(const TCompareLess& less) { std::sort(lst_.begin(), lst_.end(), less); }

 private:
  static bool Less(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, Var>) {
      return CompareLess(a, b);
    } else {
      return a < b;
    }
  }
  std::int64_t Size() const { return static_cast<std::int64_t>(lst_.size()); }
  std::ptrdiff_t Pos(std::size_t i) const {
    return static_cast<std::ptrdiff_t>(std::min(i, lst_.size()));
  }

  std::vector<T> lst_;
};

// Replaces the list by n values, value i being make(i).
template <class Make>
VarList& RandVars(VarList& list, int n, Make&& make) {
  list.clear();
  list.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) list.push_back(make(i));
  return list;
}

// The value at position i modulo the count (i >= 0); nothing for an empty list.
inline std::optional<Var> GetValueCycle(const VarList& list, std::size_t i) {
  if (list.empty()) return std::nullopt;
  return list[i % list.size()];
}

}  // namespace foundation
