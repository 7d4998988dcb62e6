#pragma once
// Byte-stream channels behind one interface, made from command strings such as
// "tcp://host:port". A channel tells its listeners what it receives and, for the kinds that
// hold a connection, each connect and disconnect.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "foundation/lists.h"
#include "runtime/registry.h"

namespace channels {

class I_Comm;

class I_CommListener {
 public:
  virtual ~I_CommListener() = default;
  virtual void OnConnect(I_Comm& sender) = 0;
  virtual void OnDisconnect(I_Comm& sender) = 0;
  // Only the first n bytes of the block are data.
  virtual void OnReceive(I_Comm& sender, std::span<const std::uint8_t> block, int n) = 0;
};

class I_Comm : public runtime::Object {
 public:
  // Listeners are not owned: a listener stays alive until it is removed or the channel ends.
  virtual void AddListener(I_CommListener* listener) = 0;
  virtual void RemoveListener(I_CommListener* listener) = 0;
  // n of 0 or less sends the whole block on the TCP kinds; the result is fixed per kind.
  virtual int Send(std::span<const std::uint8_t> bytes, int n) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};
using CommPtr = std::shared_ptr<I_Comm>;

using NotifyEvent = std::function<void(I_Comm& sender)>;
using EventOnRecv = std::function<void(I_Comm& sender, std::span<const std::uint8_t> block)>;

// The listener list every listening channel holds. Delivery runs over the list as it stood
// when the delivery began, without the list's lock, in the order listeners were added. Once
// Remove returns no delivery on another thread still calls the listener removed, so a listener
// may be destroyed then; one may remove itself from inside a delivery on its own thread.
class CommListeners {
 public:
  void Add(I_CommListener* listener);
  void Remove(I_CommListener* listener);
  int Count() const { return list_.Count(); }
  void Connect(I_Comm& sender) const;
  void Disconnect(I_Comm& sender) const;
  void Receive(I_Comm& sender, std::span<const std::uint8_t> block, int n) const;

 private:
  template <class Fn>
  void Deliver(Fn&& fn) const;

  foundation::SafeList<I_CommListener*> list_;
  // Deliveries running, by thread and by the list's generation they began in: a removal waits
  // for those that began before it, which may hold the listener in their copy of the list.
  struct Running {
    std::thread::id thread;
    std::uint64_t gen;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Running> running_;
  mutable std::uint64_t gen_ = 0;
};

}  // namespace channels
