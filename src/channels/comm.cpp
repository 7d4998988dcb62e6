#include "channels/comm.h"

#include "runtime/logger.h"

namespace channels {

void CommListeners::Add(I_CommListener* listener) {
  if (listener == nullptr) return;
  if (!list_.AddIfNoExists(listener)) {
    runtime::Log()->Warn("I_CommListener已经存在请勿重复侦听");
  }
}

void CommListeners::Remove(I_CommListener* listener) { list_.Remove(listener); }

void CommListeners::Connect(I_Comm& sender) const {
  list_.ForEach([&](I_CommListener* l) { l->OnConnect(sender); });
}

void CommListeners::Disconnect(I_Comm& sender) const {
  list_.ForEach([&](I_CommListener* l) { l->OnDisconnect(sender); });
}

void CommListeners::Receive(I_Comm& sender, std::span<const std::uint8_t> block, int n) const {
  list_.ForEach([&](I_CommListener* l) { l->OnReceive(sender, block, n); });
}

}  // namespace channels
