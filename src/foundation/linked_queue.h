#pragma once
// A doubly linked list between fixed sentinels (DLinklist) and the two queues built on it:
// SyncQueue (FIFO under a read-write lock) and QueueMax (bounded FIFO without a lock that drops
// its oldest entry). Nodes are recycled through one process-wide pool per value type, so queues
// that carry many short-lived values don't allocate per value.
//
// Ownership: a list owns the nodes linked into it. A node that leaves a list comes back as a
// DLinkNodePtr, which on destruction returns a pooled node to its pool (value cleared) and
// deletes a node made outside the pool.
// Threading: DLinklist and QueueMax take no lock (one thread at a time); SyncQueue and the pool
// are safe from any thread. No lock is held while a caller's function runs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace foundation {

template <class T>
class DLinklist;

template <class T>
struct DLinkNode {
  static constexpr std::uint8_t kHeadTag = 255;
  static constexpr std::uint8_t kTailTag = 254;
  // poolflag values.
  static constexpr std::int32_t kOutsidePool = 0;
  static constexpr std::int32_t kTaken = 1;
  static constexpr std::int32_t kInPool = 2;

  std::uint8_t tag = 0;
  DLinklist<T>* owner = nullptr;  // the list it was last linked into (kept after unlinking)
  DLinkNode* pre = nullptr;
  DLinkNode* next = nullptr;
  T Value{};
  std::atomic<std::int32_t> poolflag{kOutsidePool};
  std::uint64_t seq = 0;  // set by SyncQueue on push, to recognise an item after recycling

  // For the last element this is the tail sentinel, not null.
  DLinkNode* Next() const { return next; }

  // Back into the pool (value cleared) only when the flag goes atomically from taken to
  // in-pool, so a node given back twice enters the pool once. False for other nodes.
  bool release2Pool();
};

// Bounded free list of nodes for one value type. Never destroyed, so nodes may be given back
// during static destruction.
template <class T>
class DLinkNodePool {
 public:
  static DLinkNodePool& Instance() {
    static auto* pool = new DLinkNodePool;
    return *pool;
  }

  DLinkNode<T>* Take() {
    DLinkNode<T>* n = nullptr;
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        n = free_.back();
        free_.pop_back();
      }
    }
    if (!n) {
      n = new DLinkNode<T>;
      n->poolflag.store(DLinkNode<T>::kInPool);
    }
    n->poolflag.store(DLinkNode<T>::kTaken);
    return n;
  }

  void Give(DLinkNode<T>* n) {
    {
      std::lock_guard lk(mu_);
      if (free_.size() < kMaxIdle) {
        free_.push_back(n);
        return;
      }
    }
    delete n;
  }

  std::size_t IdleCount() {
    std::lock_guard lk(mu_);
    return free_.size();
  }

 private:
  static constexpr std::size_t kMaxIdle = 4096;
  std::mutex mu_;
  std::vector<DLinkNode<T>*> free_;
};

template <class T>
bool DLinkNode<T>::release2Pool() {
  std::int32_t expected = kTaken;
  if (!poolflag.compare_exchange_strong(expected, kInPool)) return false;
  Value = T{};
  owner = nullptr;
  pre = next = nullptr;
  seq = 0;
  DLinkNodePool<T>::Instance().Give(this);
  return true;
}

template <class T>
struct DLinkNodeRelease {
  void operator()(DLinkNode<T>* n) const {
    if (n->release2Pool()) return;
    if (n->poolflag.load() == DLinkNode<T>::kOutsidePool) delete n;
  }
};

// An unlinked node: dropping it gives it back (pool) or frees it.
template <class T>
using DLinkNodePtr = std::unique_ptr<DLinkNode<T>, DLinkNodeRelease<T>>;

// A node taken from the pool, flag "taken", no value.
template <class T>
DLinkNodePtr<T> NewDlinknodeFromPool() {
  return DLinkNodePtr<T>(DLinkNodePool<T>::Instance().Take());
}

template <class T>
class DLinklist {
 public:
  using Node = DLinkNode<T>;

  DLinklist() {
    head_.tag = Node::kHeadTag;
    tail_.tag = Node::kTailTag;
    head_.owner = tail_.owner = this;
    head_.next = &tail_;
    tail_.pre = &head_;
    cursor_ = &head_;
  }
  DLinklist(const DLinklist&) = delete;
  DLinklist& operator=(const DLinklist&) = delete;
  ~DLinklist() {
    while (RemoveFirst()) {
    }
  }

  // Links the node right after the head; gives the node, valid while it stays linked.
  Node* InsertToFirst(DLinkNodePtr<T> node) { return LinkAfter(&head_, std::move(node)); }
  // Links the node right before the tail.
  Node* Append(DLinkNodePtr<T> node) { return LinkAfter(tail_.pre, std::move(node)); }
  // Appends a node made outside the pool.
  Node* AppendValue(T value) {
    DLinkNodePtr<T> n(new Node);
    n->Value = std::move(value);
    return Append(std::move(n));
  }

  // Unlinks the node; null when the list is empty, the node is not linked or belongs to
  // another list. A node under the cursor moves the cursor to the following place.
  DLinkNodePtr<T> Remove(Node* node) {
    if (cnt_ == 0 || !node || !node->next || !node->pre || node->owner != this || node == &head_ ||
        node == &tail_) {
      return nullptr;
    }
    if (cursor_ == node) cursor_ = node->next;
    node->pre->next = node->next;
    node->next->pre = node->pre;
    node->pre = node->next = nullptr;
    --cnt_;
    return DLinkNodePtr<T>(node);
  }

  Node* SeekFirst() {
    if (cnt_ == 0) {
      cursor_ = &head_;
      return nullptr;
    }
    cursor_ = head_.next;
    return cursor_;
  }
  Node* SeekLast() {
    if (cnt_ == 0) {
      cursor_ = &tail_;
      return nullptr;
    }
    cursor_ = tail_.pre;
    return cursor_;
  }
  Node* FetchNext() {
    if (cursor_ == &tail_ || cursor_->next == &tail_) {
      cursor_ = &tail_;
      return nullptr;
    }
    cursor_ = cursor_->next;
    return cursor_;
  }
  Node* FetchPre() {
    if (cursor_ == &head_ || cursor_->pre == &head_) {
      cursor_ = &head_;
      return nullptr;
    }
    cursor_ = cursor_->pre;
    return cursor_;
  }
  Node* First() const { return cnt_ == 0 ? nullptr : head_.next; }
  Node* Last() const { return cnt_ == 0 ? nullptr : tail_.pre; }
  std::int32_t Count() const { return cnt_; }

  std::vector<T> List() const {
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(cnt_));
    for (Node* n = head_.next; n != &tail_; n = n->next) out.push_back(n->Value);
    return out;
  }
  std::vector<Node*> Nodes() const {
    std::vector<Node*> out;
    out.reserve(static_cast<std::size_t>(cnt_));
    for (Node* n = head_.next; n != &tail_; n = n->next) out.push_back(n);
    return out;
  }

  DLinkNodePtr<T> RemoveFirst() { return cnt_ == 0 ? nullptr : Remove(head_.next); }
  DLinkNodePtr<T> RemoveLast() { return cnt_ == 0 ? nullptr : Remove(tail_.pre); }

  // Visits every value first to last; gives how many visits returned true (false does not
  // stop the walk).
  template <class Visit>
  int Range(Visit&& visit) const {
    int n = 0;
    for (Node* p = head_.next; p != &tail_; p = p->next) {
      if (visit(p->Value)) ++n;
    }
    return n;
  }

  // visit(index, value, remove_flag) -> keep going. A flagged element is unlinked and handed
  // to on_remove (or just released). Gives the index of the element whose visit returned
  // false, or the number of elements visited.
  template <class Visit>
  int RangeEx(Visit&& visit, const std::function<void(DLinkNodePtr<T>)>& on_remove = {}) {
    int index = 0;
    for (Node* p = head_.next; p != &tail_; ++index) {
      bool remove = false;
      const bool go_on = visit(index, p->Value, remove);
      Node* next = p->next;
      if (remove) {
        auto gone = Remove(p);
        if (on_remove) on_remove(std::move(gone));
      }
      if (!go_on) return index;
      p = next;
    }
    return index;
  }

 private:
  Node* LinkAfter(Node* at, DLinkNodePtr<T> node) {
    Node* n = node.release();
    n->owner = this;
    n->pre = at;
    n->next = at->next;
    at->next->pre = n;
    at->next = n;
    ++cnt_;
    return n;
  }

  Node head_;
  Node tail_;
  Node* cursor_;
  std::int32_t cnt_ = 0;
};

// FIFO of values under a read-write lock. Safe from any thread; Range and PopTaskArgMaxFunc
// call the caller's function with no lock held, so it may use the same queue.
template <class T>
class SyncQueue {
 public:
  SyncQueue() = default;
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;

  void Push(T value) {
    auto n = NewDlinknodeFromPool<T>();  // before locking: the lock covers only the relink
    n->Value = std::move(value);
    std::unique_lock lk(lock_);
    n->seq = ++pushed_;
    dlist_.Append(std::move(n));
  }

  std::optional<T> Pop() {
    DLinkNodePtr<T> n;
    {
      std::unique_lock lk(lock_);
      n = dlist_.RemoveFirst();
    }
    if (!n) return std::nullopt;
    return std::move(n->Value);  // the node goes back to the pool as n is dropped
  }

  std::optional<T> Peek() const {
    std::shared_lock lk(lock_);
    auto* n = dlist_.First();
    if (!n) return std::nullopt;
    return n->Value;
  }

  std::int32_t Count() const {
    std::shared_lock lk(lock_);
    return dlist_.Count();
  }

  void Reset() {
    std::vector<DLinkNodePtr<T>> gone;
    {
      std::unique_lock lk(lock_);
      while (auto n = dlist_.RemoveFirst()) gone.push_back(std::move(n));
    }
  }

  // Pops at most n values one at a time and hands each to take(value); stops when the queue
  // is empty or take returns false (that value counts). Gives the number popped.
  template <class Take>
  int PopTaskArgMaxFunc(int n, Take&& take) {
    int popped = 0;
    while (popped < n) {
      auto v = Pop();
      if (!v) break;
      ++popped;
      if (!take(std::move(*v))) break;
    }
    return popped;
  }

  // visit(index, value, remove_flag) -> keep going, over a snapshot taken under the read
  // lock. An item popped meanwhile is still visited with its snapshot value, and asking to
  // remove it changes nothing; items pushed after the snapshot are not visited.
  template <class Visit>
  void Range(Visit&& visit) {
    struct Item {
      DLinkNode<T>* node;
      std::uint64_t seq;
      T value;
    };
    std::vector<Item> snap;
    {
      std::shared_lock lk(lock_);
      snap.reserve(static_cast<std::size_t>(dlist_.Count()));
      for (auto* n : dlist_.Nodes()) snap.push_back(Item{n, n->seq, n->Value});
    }
    for (std::size_t i = 0; i < snap.size(); ++i) {
      bool remove = false;
      const bool go_on = visit(static_cast<int>(i), std::as_const(snap[i].value), remove);
      if (remove) RemoveItem(snap[i].node, snap[i].seq);
      if (!go_on) return;
    }
  }

 private:
  // Only nodes still linked here are looked at, so a recycled or freed node is never touched.
  void RemoveItem(DLinkNode<T>* node, std::uint64_t seq) {
    DLinkNodePtr<T> gone;
    std::unique_lock lk(lock_);
    for (auto* n : dlist_.Nodes()) {
      if (n == node && n->seq == seq) {
        gone = dlist_.Remove(n);
        break;
      }
    }
  }

  mutable std::shared_mutex lock_;
  DLinklist<T> dlist_;
  std::uint64_t pushed_ = 0;
};

// FIFO bounded by a maximum size; a push into a full queue first drops the oldest entry.
// Every entry that leaves (dropped, popped, removed by Range) reaches OnRemoveFunc.
// A maximum of 0 keeps the newest entry, like 1; a negative maximum means no bound.
// No lock: one thread at a time.
template <class T>
class QueueMax {
 public:
  std::function<void(QueueMax&, const T&)> OnRemoveFunc;

  QueueMax& ConfigMaxQueueSize(std::int64_t n) {
    max_queue_size_ = n;
    return *this;
  }
  std::int32_t Count() const { return dlist_.Count(); }

  void Push(T value) {
    auto n = NewDlinknodeFromPool<T>();
    n->Value = std::move(value);
    if (max_queue_size_ >= 0 && dlist_.Count() >= max_queue_size_) {
      if (auto old = dlist_.RemoveFirst()) Left(old->Value);
    }
    dlist_.Append(std::move(n));
  }

  std::optional<T> Pop() {
    auto n = dlist_.RemoveFirst();
    if (!n) return std::nullopt;
    Left(n->Value);
    return std::move(n->Value);
  }

  // The oldest value; the cursor moves to it.
  std::optional<T> Peek() {
    auto* n = dlist_.SeekFirst();
    if (!n) return std::nullopt;
    return n->Value;
  }
  // The newest value; the cursor moves to it.
  std::optional<T> FetchLast() {
    auto* n = dlist_.SeekLast();
    if (!n) return std::nullopt;
    return n->Value;
  }
  // One entry toward the oldest from the cursor.
  std::optional<T> FetchPre() {
    auto* n = dlist_.FetchPre();
    if (!n) return std::nullopt;
    return n->Value;
  }

  // Whether the newest n entries match pairwise, match(older, newer) from the newest pair
  // back; false when n exceeds the count or no pair was tested.
  template <class Match>
  bool CheckMatchN(int n, Match&& match) {
    if (n > dlist_.Count()) return false;
    auto* cur = dlist_.SeekLast();
    bool last = false;
    for (int i = 0; i < n - 1; ++i) {
      auto* older = dlist_.FetchPre();
      if (!older || !cur) return false;
      last = match(std::as_const(older->Value), std::as_const(cur->Value));
      if (!last) return false;
      cur = older;
    }
    return last;
  }

  // visit(index, value, remove_flag) -> keep going; removed entries reach OnRemoveFunc.
  template <class Visit>
  void Range(Visit&& visit) {
    dlist_.RangeEx(std::forward<Visit>(visit), [this](DLinkNodePtr<T> gone) {
      if (gone) Left(gone->Value);
    });
  }

  std::vector<T> PeekAll() const { return dlist_.List(); }
  std::vector<T> PeekLast() const { return dlist_.List(); }

 private:
  void Left(const T& value) {
    if (OnRemoveFunc) OnRemoveFunc(*this, value);
  }

  DLinklist<T> dlist_;
  std::int64_t max_queue_size_ = 0;
};

}  // namespace foundation
