#pragma once
// Where owners of threads or of listeners are destroyed when their last reference goes on a
// thread they own. A plug-in's network handler or a channel's delivery may hold the last
// reference to the very object that runs it; destroyed there, its destructor would wait for
// the thread it runs on, or free what the rest of that call still uses. Threads that run such
// handlers are marked (OwnedThreadMark); an object made by MakeOwner whose last reference goes
// on a marked thread is destroyed on the release worker instead, one thread of the process
// that does nothing else, in the order the drops came. Elsewhere it is destroyed at once.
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

// A shared T destroyed off any marked thread.
template <class T, class... Args>
std::shared_ptr<T> MakeOwner(Args&&... args) {
  auto owned = std::make_unique<T>(std::forward<Args>(args)...);
  return std::shared_ptr<T>(owned.release(), [](T* p) {
    std::unique_ptr<T> last(p);
    if (OnOwnedThread()) PostRelease([last = std::move(last)]() mutable { last.reset(); });
  });
}

}  // namespace runtime
