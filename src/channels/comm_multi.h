#pragma once
// "multichannel://<JSON>": a receive-only channel over several member channels that carry the
// same stream; it passes on the data of one member only, the usable one (connected, data
// within the last 5 s) with the lowest sequence number. The member in use changes only on
// member events: a connect or disconnect, a block of a lower-numbered member, or a block
// while the current member is no longer usable. Choices run one at a time per multi-channel
// on the shared worker pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "channels/comm.h"
#include "foundation/error.h"

namespace channels {

class CommMultiChannel;

// One member: wraps and owns one channel and listens to it.
class CommMultiChannelSingle : public I_CommListener {
 public:
  CommMultiChannelSingle(int sn, std::string caption, std::weak_ptr<CommMultiChannel> owner, CommPtr comm);
  ~CommMultiChannelSingle() override;

  // Once per cycle: listens to the channel and starts it.
  void Start();
  // Once per cycle: stops the channel, waits until it is not connected, stops listening.
  void Stop();
  bool CanUse(std::chrono::nanoseconds limit) const;
  // Forgets the owner and the channel.
  void DoRelease();

  void OnConnect(I_Comm& sender) override;
  void OnDisconnect(I_Comm& sender) override;
  void OnReceive(I_Comm& sender, std::span<const std::uint8_t> block, int n) override;

  int Sn() const { return sn_; }
  const std::string& Caption() const { return caption_; }
  bool FirstBlockDropped() const { return first_dropped_.load(); }
  // True once a Stop has run to its end (and until the next Start).
  bool Stopped() const { return stopped_.load(); }
  CommPtr Comm() const;

  // 1: the first block the channel delivers in this member's life is dropped.
  std::atomic<int> filterfirstrecv{0};

 private:
  std::shared_ptr<CommMultiChannel> Owner() const;
  std::shared_ptr<CommMultiChannelSingle> Self() {
    return std::static_pointer_cast<CommMultiChannelSingle>(shared_from_this());
  }

  const int sn_;
  const std::string caption_;
  std::atomic<int> startflag_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> first_dropped_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::int64_t> last_recv_ns_;
  mutable std::mutex mu_;
  std::condition_variable can_stop_cv_;
  bool can_stop_ = true;  // not connected
  std::weak_ptr<CommMultiChannel> owner_;
  CommPtr comm_;
};
using MultiMemberPtr = std::shared_ptr<CommMultiChannelSingle>;

class CommMultiChannel : public I_Comm, public std::enable_shared_from_this<CommMultiChannel> {
 public:
  // How long a member stays usable after its last block.
  static constexpr std::chrono::seconds kUsableLimit{5};

  explicit CommMultiChannel(std::string caption);
  ~CommMultiChannel() override;

  void AddListener(const ListenerOwner& listener) override { listeners_.Add(listener); }
  void RemoveListener(I_CommListener* listener) override { listeners_.Remove(listener); }
  // Receive-only: logs "[<caption>]不能进行数据发送" and returns 0.
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  // Starts every member on the calling task.
  void Start() override;
  // The hooks and texts the upload channels offer; a multi-channel has no connection of its
  // own, so the callbacks are not kept and the texts are empty.
  template <class Fn>
  void SetOnRecv(Fn&&) {}
  template <class Fn>
  void SetOnDisEvent(Fn&&) {}
  template <class Fn>
  void SetOnConnectedEvent(Fn&&) {}
  std::string QryStatus(int /*code*/) const { return {}; }
  std::string String() const { return {}; }
  // Stops every member on a task of its own; returns at once.
  void Stop() override;

  // A stopped member with the first-block filter off.
  MultiMemberPtr AddChannel(int sn, std::string caption, CommPtr comm);
  void Remove(const MultiMemberPtr& member);
  std::vector<MultiMemberPtr> Members() const;
  MultiMemberPtr Current() const;
  const std::string& Caption() const { return caption_; }
  // Shortened by tests.
  void ConfigUsableLimit(std::chrono::milliseconds limit) { usable_limit_ns_.store(std::chrono::nanoseconds(limit).count()); }

  // Member events.
  void OnChannelRecv(const MultiMemberPtr& member, std::span<const std::uint8_t> block);
  void OnChannelConnect(const MultiMemberPtr& member);
  void OnChannelDisconnect(const MultiMemberPtr& member);

 private:
  std::chrono::nanoseconds UsableLimit() const { return std::chrono::nanoseconds(usable_limit_ns_.load()); }
  void PostChoose();
  void Choose();

  const std::string caption_;
  CommListeners listeners_;
  std::atomic<std::int64_t> usable_limit_ns_{std::chrono::nanoseconds(kUsableLimit).count()};
  mutable std::mutex mu_;
  std::vector<MultiMemberPtr> members_;
  MultiMemberPtr current_;
};

// The channel of a "multichannel://" command, or "非法的[multichannel]配置:<command>" /
// "multichannel:配置非法, 缺少channel(list):<command>". Members that cannot be made are
// logged and left out.
foundation::Result<runtime::Owner<CommMultiChannel>> NewCommMultiChannelFromCmdLine(std::string_view command);

}  // namespace channels
