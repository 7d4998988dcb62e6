#include "channels/comm.h"

#include <algorithm>
#include <memory>

#include "runtime/logger.h"
#include "runtime/release_worker.h"

namespace channels {

namespace {
// Deliveries of any channel running on this thread: a removal inside one must not wait.
thread_local int deliveriesHere = 0;
}  // namespace

void CommListeners::Add(const ListenerOwner& listener) {
  if (!listener) return;
  std::lock_guard lk(mu_);
  for (const auto& e : *list_) {
    if (e->listener == listener.get()) {
      runtime::Log()->Warn("I_CommListener已经存在请勿重复侦听");
      return;
    }
  }
  auto next = std::make_shared<List>(*list_);
  next->push_back(std::make_shared<Entry>(listener));
  list_ = std::move(next);
}

void CommListeners::Remove(I_CommListener* listener) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lk(mu_);
    auto next = std::make_shared<List>();
    next->reserve(list_->size());
    for (const auto& e : *list_) {
      if (e->listener == listener && !entry) {
        entry = e;
      } else {
        next->push_back(e);
      }
    }
    if (!entry) return;
    list_ = std::move(next);
  }
  // Marked before its calls are counted: a delivery counts itself in before it looks at the
  // mark, so either it sees the mark or this sees its call.
  entry->gone.store(true);
  if (deliveriesHere > 0) return;
  for (int n = entry->calls.load(); n != 0; n = entry->calls.load()) entry->calls.wait(n);
}

int CommListeners::Count() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(list_->size());
}

template <class Fn>
void CommListeners::Deliver(Fn&& fn) const {
  std::shared_ptr<const List> list;
  {
    std::lock_guard lk(mu_);
    list = list_;
  }
  struct Depth {
    Depth() { ++deliveriesHere; }
    ~Depth() { --deliveriesHere; }
    // A listener whose last reference goes in this delivery is not destroyed on this thread:
    // an owner let go on a marked thread goes on the release worker.
    runtime::OwnedThreadMark mark;
  } depth;
  for (const auto& e : *list) {
    e->calls.fetch_add(1);
    // Left however the call ends; the last call out of a removed listener wakes its removal.
    struct Call {
      Entry& e;
      ~Call() {
        if (e.calls.fetch_sub(1) == 1 && e.gone.load()) e.calls.notify_all();
      }
    } call{*e};
    if (e->gone.load()) continue;
    // Held for the call: dropped meanwhile, even inside another delivery whose removal does
    // not wait, the listener is freed only once this call returned. Gone already: its
    // destructor is removing it.
    const std::shared_ptr<I_CommListener> hold = e->ref.lock();
    if (!hold) continue;
    fn(e->listener);
  }
}

void CommListeners::Connect(I_Comm& sender) const {
  Deliver([&](I_CommListener* l) { l->OnConnect(sender); });
}

void CommListeners::Disconnect(I_Comm& sender) const {
  Deliver([&](I_CommListener* l) { l->OnDisconnect(sender); });
}

void CommListeners::Receive(I_Comm& sender, std::span<const std::uint8_t> block, int n) const {
  Deliver([&](I_CommListener* l) { l->OnReceive(sender, block, n); });
}

}  // namespace channels
