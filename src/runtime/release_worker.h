#pragma once
// Where owners of threads or of listeners are destroyed when their last reference goes on a
// thread they own. A plug-in's network handler or a channel's delivery may hold the last
// reference to the very object that runs it; destroyed there, its destructor would wait for
// the thread it runs on, or free what the rest of that call still uses. Threads that run such
// handlers are marked (OwnedThreadMark); an object made by MakeOwner whose last reference goes
// on a marked thread is destroyed on the release worker instead, one thread of the process
// that does nothing else, in the order the drops came. Elsewhere it is destroyed at once.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace runtime {

// Marks the calling thread, for the life of the mark, as one that runs an owner's handlers.
// Marks nest.
class OwnedThreadMark {
 public:
  OwnedThreadMark();
  ~OwnedThreadMark();
  OwnedThreadMark(const OwnedThreadMark&) = delete;
  OwnedThreadMark& operator=(const OwnedThreadMark&) = delete;
};

bool OnOwnedThread();

// Runs the drop on the release worker, after every drop posted before it.
void PostRelease(std::move_only_function<void()> drop);

// At exit: the drops already queued run, for at most the limit; past it the worker takes no
// more, so nothing it holds runs beside static destruction and the exit never hangs on it.
// The process's exit does this by itself (kExitDrainLimit); the plug-in group's exit, which
// lets its plug-ins go, does it again after them.
inline constexpr std::chrono::milliseconds kExitDrainLimit{5000};
void DrainReleases(std::chrono::milliseconds limit);

// The deleter of every owner. One type whatever the owner's type, so an owner is recognised
// through any of its bases.
struct OwnerDeleter {
  template <class T>
  void operator()(T* p) const {
    std::unique_ptr<T> last(p);
    if (OnOwnedThread()) PostRelease([last = std::move(last)]() mutable { last.reset(); });
  }
};

template <class T>
class Owner;
template <class T, class... Args>
Owner<T> MakeOwner(Args&&... args);
template <class T>
Owner<T> OwnerOf(T* self);

// A shared T destroyed off any marked thread, whichever thread lets it go last. Only MakeOwner
// makes one, so what takes an Owner cannot be handed an object that would die on a thread it
// owns. It shares like a shared_ptr and gives one up wherever a shared_ptr is wanted.
template <class T>
class Owner {
 public:
  Owner() = default;
  template <class U>
  requires std::convertible_to<U*, T*>
  Owner(Owner<U> other) : p_(std::move(other.p_)) {}  // NOLINT: an owner of a base

  T* get() const noexcept { return p_.get(); }
  T* operator->() const noexcept { return p_.get(); }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept { p_.reset(); }
  std::weak_ptr<T> weak() const noexcept { return p_; }

  template <class U>
  requires std::convertible_to<T*, U*>
  operator std::shared_ptr<U>() const& { return p_; }  // NOLINT: shares as any reference
  template <class U>
  requires std::convertible_to<T*, U*>
  operator std::shared_ptr<U>() && { return std::move(p_); }  // NOLINT

  friend bool operator==(const Owner& a, const Owner& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Owner& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  template <class U>
  friend class Owner;
  template <class U, class... Args>
  friend Owner<U> MakeOwner(Args&&... args);
  template <class U>
  friend Owner<U> OwnerOf(U* self);

  explicit Owner(std::shared_ptr<T> p) noexcept : p_(std::move(p)) {}

  std::shared_ptr<T> p_;
};

// A type whose constructor is private, finished by a factory of its own, befriends MakeOwner.
template <class T, class... Args>
Owner<T> MakeOwner(Args&&... args) {
  std::unique_ptr<T> owned(new T(std::forward<Args>(args)...));
  return Owner<T>(std::shared_ptr<T>(owned.release(), OwnerDeleter{}));
}

// An owner of an object that registers itself (through its enable_shared_from_this): empty when
// the object was not made by MakeOwner, or is being made or destroyed.
template <class T>
Owner<T> OwnerOf(T* self) {
  std::shared_ptr<T> held = self->weak_from_this().lock();
  if (std::get_deleter<OwnerDeleter>(held) == nullptr) return {};
  return Owner<T>(std::move(held));
}

}  // namespace runtime
