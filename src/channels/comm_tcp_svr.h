#pragma once
// "tcpsvr://<addr>[/<max online>[/<kick-out s>[/<queue flag>]]]" and
// "tcpsvr2://<addr>[/<max online>[/<kick-out s>]]" (send queues always on): a TCP listener
// whose clients' blocks all reach the listeners and to whose clients every Send goes.
#include <memory>
#include <string>
#include <string_view>

#include "channels/comm.h"
#include "net/net_info.h"
#include "net/tcp_server.h"
#include "runtime/monitor.h"

namespace channels {

class CommTcpSvr : public I_Comm, public std::enable_shared_from_this<CommTcpSvr> {
 public:
  // maximum 0: no maximum; kick-out 0: no kick-out.
  static runtime::Owner<CommTcpSvr> NewCommTcpSvr(std::string id, std::string address,
                                                   int maximum, int kick_sec, bool use_queue);
  // Takes its two records out of the monitor center.
  ~CommTcpSvr() override;

  void AddListener(const ListenerOwner& listener) override { listeners_.Add(listener); }
  void RemoveListener(I_CommListener* listener) override { listeners_.Remove(listener); }
  // n of 0 or less: the whole block. The queued bytes are the channel's own copy. The result
  // is n when at least one client took the block, else 0; only such a Send is counted in
  // SendTaskSize.
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  // A listen failure is logged; the channel stays marked as started.
  void Start() override;
  // Does not wait for the connections' tasks.
  void Stop() override;

  const std::string& Id() const { return id_; }
  int MaxCount() const { return max_; }
  int KickSec() const { return kick_; }
  bool UseQueueSend() const { return server_->UseQueueSend; }
  net::TcpServer& Server() { return *server_; }
  // The process-wide serial in the names of this channel's monitor records.
  std::uint32_t ObjDNA() const { return dna_; }
  // Connects, online and most online, bytes and operations each way, disconnects.
  const net::QebNetInfo& NetInfo() const { return *net_info_; }
  // The bytes and calls of Send, registered as "<serial>_task_size"; "<serial>_task_io" is
  // registered beside it and not counted.
  const runtime::MonitorSpeedSizeRec& SendTaskSize() const { return *send_task_size_; }
  // Blocks (and bytes) a client's send queue took or refused and never wrote (see
  // net::TcpServer::DroppedBlocks).
  std::int64_t GetDropCount() const { return server_->DroppedBlocks(); }
  std::int64_t GetDropBytes() const { return server_->DroppedBytes(); }

 private:
  template <class T, class... Args>
  friend runtime::Owner<T> runtime::MakeOwner(Args&&... args);
  CommTcpSvr(std::string id, int maximum, int kick_sec);

  const std::string id_;
  const int max_;
  const int kick_;
  const std::uint32_t dna_;
  const std::shared_ptr<net::QebNetInfo> net_info_ = std::make_shared<net::QebNetInfo>();
  const std::shared_ptr<runtime::MonitorSpeedNTimeRec> send_task_io_ =
      runtime::NewMonitorSpeedNTimeRec();
  const std::shared_ptr<runtime::MonitorSpeedSizeRec> send_task_size_ =
      runtime::NewMonitorSpeedSizeRec();
  std::shared_ptr<net::TcpServer> server_;
  CommListeners listeners_;
};

// Null when the command is refused: another scheme, or a maximum or kick-out that is a
// negative or too large number (one that is not a number at all counts as 0).
runtime::Owner<CommTcpSvr> NewCommTcpSvrFromCmd(std::string_view command);
runtime::Owner<CommTcpSvr> NewCommASyncTcpSvrFromCmd(std::string_view command);

}  // namespace channels
