#pragma once
// Wrapper channels over an inner channel made from the last part of their own command:
// "tasksender://<interval ms>/<packet>/<inner command>" sends a fixed packet on every connect
// of the inner channel and then every interval while it stays connected;
// "nmeagetter://<inner command>" passes on only whole NMEA sentences with a good checksum and
// at least 15 fields, one per event. Both own their inner channel, pass Start, Stop and Send
// to it, and deliver no connect or disconnect of their own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "channels/comm.h"
#include "foundation/frame_accumulator.h"

namespace channels {

// The common part: the listener list and the inner channel this wrapper listens to.
class CommInnerWrapper : public I_Comm, public I_CommListener {
 public:
  ~CommInnerWrapper() override;

  void AddListener(const ListenerOwner& listener) override { listeners_.Add(listener); }
  void RemoveListener(I_CommListener* listener) override { listeners_.Remove(listener); }
  // The inner channel's result; 0 without an inner channel.
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  void Start() override;
  void Stop() override;

  // Moves this wrapper's listener registration to the new inner channel; a wrapper listens
  // only when it is an owner (made by runtime::MakeOwner).
  void SetInnerDataComm(CommPtr inner);
  CommPtr InnerDataComm() const;

 protected:
  CommListeners listeners_;

 private:
  mutable std::mutex mu_;
  CommPtr inner_;
};

class CommTaskSender : public CommInnerWrapper {
 public:
  CommTaskSender(std::chrono::milliseconds interval, std::vector<std::uint8_t> packet);
  ~CommTaskSender() override;

  void OnConnect(I_Comm& sender) override;
  void OnDisconnect(I_Comm& sender) override;
  void OnReceive(I_Comm& sender, std::span<const std::uint8_t> block, int n) override;

  std::chrono::milliseconds Interval() const { return interval_; }
  const std::vector<std::uint8_t>& Packet() const { return packet_; }

 private:
  void SendPack();
  void Arm();

  const std::chrono::milliseconds interval_;
  const std::vector<std::uint8_t> packet_;
  std::atomic<bool> stopped_{true};
  std::mutex timer_mu_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

class CommNMEAGetter : public CommInnerWrapper {
 public:
  // A frame longer than this is dropped.
  static constexpr std::size_t kMaxFrame = 1024;

  CommNMEAGetter();
  ~CommNMEAGetter() override;

  void OnConnect(I_Comm&) override {}
  void OnDisconnect(I_Comm&) override {}
  // Cuts sentences; runs on the inner channel's receive task, one block at a time.
  void OnReceive(I_Comm& sender, std::span<const std::uint8_t> block, int n) override;

 private:
  foundation::SEBufPack pack_{kMaxFrame};
};

// The wrappers of the two commands, or null when the command (or its inner command) is
// refused.
runtime::Owner<CommTaskSender> NewCommTaskSenderFromCmd(std::string_view command);
runtime::Owner<CommNMEAGetter> NewCommNMEAGetterFromCmd(std::string_view command);

}  // namespace channels
