#include "channels/comm.h"

#include <algorithm>

#include "runtime/logger.h"

namespace channels {

void CommListeners::Add(I_CommListener* listener) {
  if (listener == nullptr) return;
  if (!list_.AddIfNoExists(listener)) {
    runtime::Log()->Warn("I_CommListener已经存在请勿重复侦听");
  }
}

void CommListeners::Remove(I_CommListener* listener) {
  if (!list_.Remove(listener)) return;
  const auto me = std::this_thread::get_id();
  std::unique_lock lk(mu_);
  const std::uint64_t gen = ++gen_;
  cv_.wait(lk, [&] {
    return std::none_of(running_.begin(), running_.end(),
                        [&](const Running& r) { return r.gen < gen && r.thread != me; });
  });
}

template <class Fn>
void CommListeners::Deliver(Fn&& fn) const {
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard lk(mu_);
    running_.push_back({me, gen_});
  }
  // Taken out again however the delivery ends; the entry of this thread with the highest
  // generation is this delivery's (an inner delivery on the same thread began later).
  struct Done {
    const CommListeners& l;
    std::thread::id thread;
    ~Done() {
      std::lock_guard lk(l.mu_);
      auto last = l.running_.end();
      for (auto it = l.running_.begin(); it != l.running_.end(); ++it) {
        if (it->thread == thread) last = it;
      }
      if (last != l.running_.end()) l.running_.erase(last);
      l.cv_.notify_all();
    }
  } done{*this, me};
  list_.ForEach(fn);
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
