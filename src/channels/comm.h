#pragma once
// Byte-stream channels behind one interface, made from command strings such as
// "tcp://host:port". A channel tells its listeners what it receives and, for the kinds that
// hold a connection, each connect and disconnect.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "runtime/registry.h"
#include "runtime/release_worker.h"

namespace channels {

class I_Comm;

// A listener is an owner (runtime::MakeOwner): it is kept alive by every call made into it and
// destroyed only once the last call out of it returned, never on a thread delivering to it.
class I_CommListener : public std::enable_shared_from_this<I_CommListener> {
 public:
  virtual ~I_CommListener() = default;
  virtual void OnConnect(I_Comm& sender) = 0;
  virtual void OnDisconnect(I_Comm& sender) = 0;
  // Only the first n bytes of the block are data.
  virtual void OnReceive(I_Comm& sender, std::span<const std::uint8_t> block, int n) = 0;
};

// Only an owner can listen: a listener whose last reference goes inside a delivery must not die
// on the delivering thread, which its channel (or one it owns) may have to join.
using ListenerOwner = runtime::Owner<I_CommListener>;

class I_Comm : public runtime::Object {
 public:
  // Listeners are not owned: a listener stays alive until it is removed or the channel ends.
  virtual void AddListener(const ListenerOwner& listener) = 0;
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
// when the delivery began, without the list's lock, in the order listeners were added, and
// skips a listener removed meanwhile. A removal made outside every delivery of this thread
// returns once no other thread still calls that listener, so the listener may be destroyed
// then; a removal made inside a delivery (of any channel) never waits, since the delivery it
// would wait for may be waiting for this one. Every call holds its listener, an owner:
// dropped meanwhile, it goes when the last call out of it returns, on the release worker when
// that is on a delivering thread. One may remove itself from inside its own call.
class CommListeners {
 public:
  void Add(const ListenerOwner& listener);
  void Remove(I_CommListener* listener);
  int Count() const;
  void Connect(I_Comm& sender) const;
  void Disconnect(I_Comm& sender) const;
  void Receive(I_Comm& sender, std::span<const std::uint8_t> block, int n) const;

 private:
  struct Entry {
    explicit Entry(const ListenerOwner& l) : listener(l.get()), ref(l.weak()) {}
    I_CommListener* const listener;
    const std::weak_ptr<I_CommListener> ref;
    std::atomic<bool> gone{false};
    std::atomic<int> calls{0};  // deliveries inside this listener now
  };
  using List = std::vector<std::shared_ptr<Entry>>;
  template <class Fn>
  void Deliver(Fn&& fn) const;

  mutable std::mutex mu_;                                              // the list pointer
  std::shared_ptr<const List> list_ = std::make_shared<const List>();  // copy on write
};

}  // namespace channels
