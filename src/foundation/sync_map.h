#pragma once
// Read-mostly concurrent maps. SyncMap serves lookups of established keys from an immutable
// snapshot without a lock; new keys go to a locked "dirty" map that is promoted to the
// snapshot once lookups have missed the snapshot as often as it has keys. GSyncMapGroup is a
// keyed object group over a SyncMap with listings; GSyncMap keeps named groups.
// Every call is safe from any thread. No lock is held while a caller's function runs, so a
// visitor may store and delete keys of the map it walks.
#include <algorithm>
#include <any>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/object_interfaces.h"
#include "foundation/shared_slot.h"
#include "foundation/super_value.h"

namespace foundation {
// V must be copyable and default-constructible (values are handed out by copy).
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class SyncMap {
 public:
  SyncMap() = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;
  // A value's destructor may look this map up or store into it (a process-wide group emptied
  // at exit holds plug-ins that release their links as they go): everything is taken out and
  // released while the map is still whole, again until nothing is left, so such lookups miss
  // instead of walking a table torn down, and what they store goes too.
  ~SyncMap() {
    for (;;) {
      ReadPtr read;
      std::optional<DirtyMap> dirty;
      {
        std::lock_guard lk(mu_);
        read = read_.exchange(nullptr);
        dirty.swap(dirty_);
        misses_ = 0;
      }
      if (!read && !dirty) return;
    }
  }

  // The key's current value; nullopt when absent or deleted.
  std::optional<V> Load(const K& key) const {
    auto r = read_.load();
    auto e = Find(r, key);
    if (!e && r && r->amended) {
      std::lock_guard lk(mu_);
      r = read_.load();
      e = Find(r, key);
      if (!e && r && r->amended) {
        if (auto it = dirty_->find(key); it != dirty_->end()) e = it->second;
        MissLocked();
      }
    }
    if (!e) return std::nullopt;
    return e->Load();
  }

  void Store(const K& key, V value) {
    auto cell = std::make_shared<const Cell>(Cell{std::move(value)});
    auto r = read_.load();
    if (auto e = Find(r, key); e && e->TryStore(cell)) return;
    CellPtr replaced;  // released after the lock: a value's destructor may use this map
    std::lock_guard lk(mu_);
    r = read_.load();
    if (auto e = Find(r, key)) {
      if (e->UnexpungeLocked()) (*dirty_)[key] = e;
      replaced = e->p.exchange(std::move(cell));
    } else if (auto d = DirtyFind(key)) {
      replaced = d->p.exchange(std::move(cell));
    } else {
      AmendLocked(r);
      dirty_->emplace(key, std::make_shared<Entry>(std::move(cell)));
    }
  }

  // (the value that ends up stored, whether it was there before).
  std::pair<V, bool> LoadOrStore(const K& key, const V& value) {
    auto r = read_.load();
    if (auto e = Find(r, key)) {
      if (auto res = e->TryLoadOrStore(value)) return *res;
    }
    std::lock_guard lk(mu_);
    r = read_.load();
    if (auto e = Find(r, key)) {
      if (e->UnexpungeLocked()) (*dirty_)[key] = e;
      if (auto res = e->TryLoadOrStore(value)) return *res;
      return {value, false};  // unreachable: an unexpunged entry is never expunged again here
    }
    if (auto d = DirtyFind(key)) {
      auto res = d->TryLoadOrStore(value);
      MissLocked();
      if (res) return *res;
      return {value, false};  // unreachable: entries in the dirty map are never expunged
    }
    AmendLocked(r);
    dirty_->emplace(key, std::make_shared<Entry>(std::make_shared<const Cell>(Cell{value})));
    return {value, false};
  }

  // Deletes the key; its former value, or nullopt when it had none.
  std::optional<V> LoadAndDelete(const K& key) {
    auto r = read_.load();
    auto e = Find(r, key);
    if (!e && r && r->amended) {
      std::lock_guard lk(mu_);
      r = read_.load();
      e = Find(r, key);
      if (!e && r && r->amended) {
        if (auto it = dirty_->find(key); it != dirty_->end()) {
          e = it->second;
          dirty_->erase(it);
        }
        MissLocked();
      }
    }
    if (!e) return std::nullopt;
    return e->Delete();
  }

  bool Remove(const K& key) { return LoadAndDelete(key).has_value(); }
  void Delete(const K& key) { LoadAndDelete(key); }

  // Walks the live keys once each; visit(key, value) returning false stops. Keys stored or
  // deleted meanwhile may or may not be seen. No lock is held while visit runs.
  template <class Visit>
  void Range(Visit&& visit) const {
    auto r = read_.load();
    if (r && r->amended) {
      std::lock_guard lk(mu_);
      r = read_.load();
      if (r && r->amended) {
        r = PromoteLocked();
      }
    }
    if (!r || !r->m) return;
    for (const auto& [k, e] : *r->m) {
      auto v = e->Load();
      if (!v) continue;
      if (!visit(k, *v)) break;
    }
  }

 private:
  struct Cell {
    V value;
  };
  using CellPtr = std::shared_ptr<const Cell>;

  // One per key, shared by the snapshot and the dirty map. p is a live cell, null (deleted)
  // or the expunged marker (deleted and absent from the dirty map).
  struct Entry {
    explicit Entry(CellPtr c) : p(std::move(c)) {}
    SharedSlot<const Cell> p;

    std::optional<V> Load() const {
      auto c = p.load();
      if (!c || c == Expunged()) return std::nullopt;
      return c->value;
    }
    bool TryStore(const CellPtr& cell) {
      auto c = p.load();
      while (c != Expunged()) {
        if (p.compare_exchange(c, cell)) return true;
      }
      return false;
    }
    // nullopt when expunged (the caller must go through the lock).
    std::optional<std::pair<V, bool>> TryLoadOrStore(const V& value) {
      auto c = p.load();
      if (c == Expunged()) return std::nullopt;
      if (c) return std::pair<V, bool>{c->value, true};
      CellPtr made;
      for (;;) {
        if (!made) made = std::make_shared<const Cell>(Cell{value});
        CellPtr expected;
        if (p.compare_exchange(expected, made)) return std::pair<V, bool>{value, false};
        if (expected == Expunged()) return std::nullopt;
        if (expected) return std::pair<V, bool>{expected->value, true};
      }
    }
    std::optional<V> Delete() {
      auto c = p.load();
      while (c && c != Expunged()) {
        if (p.compare_exchange(c, CellPtr{})) return c->value;
      }
      return std::nullopt;
    }
    bool TryExpungeLocked() {
      auto c = p.load();
      while (!c) {
        if (p.compare_exchange(c, Expunged())) return true;
      }
      return c == Expunged();
    }
    bool UnexpungeLocked() {
      auto expected = Expunged();
      return p.compare_exchange(expected, CellPtr{});
    }
  };
  using EntryPtr = std::shared_ptr<Entry>;
  using DirtyMap = std::unordered_map<K, EntryPtr, Hash, Eq>;

  // A published snapshot; neither it nor its map is changed after publication.
  struct ReadOnly {
    std::shared_ptr<const DirtyMap> m;
    bool amended = false;
  };
  using ReadPtr = std::shared_ptr<const ReadOnly>;

  // Never destroyed: a map still used at exit (a load on a worker, a plug-in's stop) compares
  // and releases entries that hold it.
  static const CellPtr& Expunged() {
    static const auto* const marker = new CellPtr(std::make_shared<const Cell>());
    return *marker;
  }

  static EntryPtr Find(const ReadPtr& r, const K& key) {
    if (!r || !r->m) return nullptr;
    auto it = r->m->find(key);
    return it == r->m->end() ? nullptr : it->second;
  }

  EntryPtr DirtyFind(const K& key) const {
    if (!dirty_) return nullptr;
    auto it = dirty_->find(key);
    return it == dirty_->end() ? nullptr : it->second;
  }

  void MissLocked() const {
    ++misses_;
    if (dirty_ && misses_ < dirty_->size()) return;
    PromoteLocked();
  }

  ReadPtr PromoteLocked() const {
    std::shared_ptr<const DirtyMap> m;
    if (dirty_) m = std::make_shared<const DirtyMap>(std::move(*dirty_));
    auto r = std::make_shared<const ReadOnly>(ReadOnly{std::move(m), false});
    read_.store(r);
    dirty_.reset();
    misses_ = 0;
    return r;
  }

  // The first new key after a promotion: copy the live snapshot entries into a new dirty
  // map (deleted ones become expunged and stay behind) and mark the snapshot amended.
  void AmendLocked(const ReadPtr& r) {
    if (r && r->amended) return;
    if (!dirty_) {
      dirty_.emplace();
      if (r && r->m) {
        dirty_->reserve(r->m->size());
        for (const auto& [k, e] : *r->m) {
          if (!e->TryExpungeLocked()) dirty_->emplace(k, e);
        }
      }
    }
    read_.store(std::make_shared<const ReadOnly>(ReadOnly{r ? r->m : nullptr, true}));
  }

  mutable std::mutex mu_;
  mutable SharedSlot<const ReadOnly> read_;
  mutable std::optional<DirtyMap> dirty_;
  mutable std::size_t misses_ = 0;
};

// Number of entries, counted by a full walk.
template <class Map>
int SyncMapLength(const Map& m) {
  int n = 0;
  m.Range([&n](const auto&, const auto&) {
    ++n;
    return true;
  });
  return n;
}

// A group of keyed objects (connections, sessions, plug-in holders...). Safe from any thread;
// filters, less functions, visitors and create/discard run in the caller's thread with no
// lock held. Listings are not consistent snapshots while others change the group.
template <class K, class V>
class GSyncMapGroup {
 public:
  using Filter = std::function<bool(const K&, const V&)>;
  using Less = std::function<bool(const V&, const V&)>;

  void Set(const K& key, V value) { store_.Store(key, std::move(value)); }
  void Store(const K& key, V value) { store_.Store(key, std::move(value)); }
  bool Contain(const K& key) const { return store_.Load(key).has_value(); }
  int Count() const { return SyncMapLength(store_); }

  template <class Pred>
  int CountFunc(Pred&& pred) const {
    int n = 0;
    store_.Range([&](const K& k, const V& v) {
      if (pred(k, v)) ++n;
      return true;
    });
    return n;
  }

  void Clear() {
    store_.Range([this](const K& k, const V&) {
      store_.Delete(k);
      return true;
    });
  }

  V Get(const K& key, V def) const {
    auto v = store_.Load(key);
    return v ? std::move(*v) : std::move(def);
  }
  std::optional<V> Load(const K& key) const { return store_.Load(key); }

  std::pair<V, bool> LoadOrStore(const K& key, const V& value) {
    return store_.LoadOrStore(key, value);
  }

  // Load-or-create: create runs only on a miss, with no lock held; when another caller's
  // value got stored first, the value made here goes to discard.
  std::pair<V, bool> LoadOrStoreFunc2(const K& key, const std::function<V()>& create,
                                      const std::function<void(const V&)>& discard = {}) {
    if (auto v = store_.Load(key)) return {std::move(*v), true};
    V made = create();
    auto res = store_.LoadOrStore(key, made);
    if (res.second && discard) discard(made);
    return res;
  }
  V LoadOrStoreFunc(const K& key, const std::function<V()>& create,
                    const std::function<void(const V&)>& discard = {}) {
    return LoadOrStoreFunc2(key, create, discard).first;
  }

  // The value as a plain value's integer or text (def when absent or unreadable).
  std::int32_t AsInt32(const K& key,
                       std::int32_t def) const requires std::constructible_from<Var, const V&> {
    auto v = store_.Load(key);
    return v ? GetInt32Value(Var(*v), def) : def;
  }
  std::string AsString(const K& key,
                       std::string_view def) const requires std::constructible_from<Var, const V&> {
    auto v = store_.Load(key);
    return v ? GetStrValue(Var(*v), def) : std::string(def);
  }

  void Remove(const K& key) { store_.Delete(key); }
  bool RemoveEx(const K& key) { return store_.Remove(key); }
  std::optional<V> RemoveAndGet(const K& key) { return store_.LoadAndDelete(key); }

  template <class Visit>
  void Range(Visit&& visit) const {
    store_.Range(std::forward<Visit>(visit));
  }

  std::vector<V> List() const { return ListEx(nullptr, nullptr); }
  std::vector<V> ListSorted(const Less& less) const { return ListEx(nullptr, less); }

  std::vector<V> ListEx(const Filter& filter, const Less& less) const {
    std::vector<V> out;
    out.reserve(static_cast<std::size_t>(Count()));
    store_.Range([&](const K& k, const V& v) {
      if (!filter || filter(k, v)) out.push_back(v);
      return true;
    });
    if (less) std::sort(out.begin(), out.end(), less);
    return out;
  }

  std::optional<V> PickFirst(const Filter& filter, const Less& less) const {
    auto list = ListEx(filter, less);
    if (list.empty()) return std::nullopt;
    return std::move(list.front());
  }

  // Pairs passing filter, sorted by less(k1, v1, k2, v2) when given, visited until false.
  void ListRangeV2(const Filter& filter,
                   const std::function<bool(const K&, const V&, const K&, const V&)>& less,
                   const std::function<bool(const K&, const V&)>& visit) const {
    std::vector<std::pair<K, V>> pairs;
    pairs.reserve(static_cast<std::size_t>(Count()));
    store_.Range([&](const K& k, const V& v) {
      if (!filter || filter(k, v)) pairs.emplace_back(k, v);
      return true;
    });
    if (less) {
      std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
        return less(a.first, a.second, b.first, b.second);
      });
    }
    for (const auto& [k, v] : pairs) {
      if (!visit(k, v)) break;
    }
  }

  // The values matching search (all when search is nothing; a value that offers no SearchVal
  // always matches), in ascending CompareLess order.
  std::vector<V> FilterAndSort(const Var& search) const {
    Filter filter;
    if (!search.IsNil()) {
      filter = [&search](const K&, const V& v) { return Matches(v, search); };
    }
    return ListEx(filter, [](const V& a, const V& b) { return PlainLess(a, b); });
  }
  // visit(index, value) over FilterAndSort(search) until it returns false.
  void FilterAndSortRange(const Var& search,
                          const std::function<bool(int, const V&)>& visit) const {
    auto list = FilterAndSort(search);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!visit(static_cast<int>(i), list[i])) break;
    }
  }

  // Text values of ListEx joined with sep; values that are not texts are left out.
  std::string ValAsString(std::string_view sep, const Filter& filter, const Less& less) const {
    std::string out;
    bool first = true;
    for (const auto& v : ListEx(filter, less)) {
      const std::string* s = TextOf(v);
      if (!s) continue;
      if (!first) out.append(sep);
      out.append(*s);
      first = false;
    }
    return out;
  }

  // ValAsString in byte order of the texts: ascending for order 0, descending otherwise.
  std::string ValAsString2(std::string_view sep, const Filter& filter, int order) const {
    Less less = [order](const V& a, const V& b) {
      const std::string* x = TextOf(a);
      const std::string* y = TextOf(b);
      if (!x || !y) return false;
      return order == 0 ? *x < *y : *x > *y;
    };
    return ValAsString(sep, filter, less);
  }

 private:
  static bool Matches(const V& v, const Var& search) {
    if constexpr (std::is_same_v<V, Var>) {
      return TrySearchVal(v, search);
    } else if constexpr (requires { dynamic_cast<const ISearchVal*>(std::to_address(v)); }) {
      const auto* s = dynamic_cast<const ISearchVal*>(std::to_address(v));
      return s ? s->SearchVal(search) : true;
    } else {
      return true;
    }
  }

  static bool PlainLess(const V& a, const V& b) {
    if constexpr (std::is_same_v<V, Var>) {
      return CompareLess(a, b);
    } else if constexpr (std::constructible_from<Var, const V&>) {
      return CompareLess(Var(a), Var(b));
    } else if constexpr (requires { a < b; }) {
      return a < b;
    } else {
      return false;
    }
  }

  static const std::string* TextOf(const V& v) {
    if constexpr (std::is_same_v<V, std::string>) {
      return &v;
    } else if constexpr (std::is_same_v<V, Var>) {
      return v.template If<std::string>();
    } else if constexpr (std::is_same_v<V, std::any>) {
      return std::any_cast<std::string>(&v);
    } else {
      return nullptr;
    }
  }

  SyncMap<K, V> store_;
};

// Named groups; every caller asking for one name gets the same group.
template <class K, class V>
class GSyncMap {
 public:
  using Group = GSyncMapGroup<K, V>;
  std::shared_ptr<Group> CheckGetGroup(const std::string& name) {
    if (auto g = groups_.Load(name)) return *g;
    return groups_.LoadOrStore(name, std::make_shared<Group>()).first;
  }

 private:
  SyncMap<std::string, std::shared_ptr<Group>> groups_;
};

}  // namespace foundation
