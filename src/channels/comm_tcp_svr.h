#pragma once
// "tcpsvr://<addr>[/<max online>[/<kick-out s>[/<queue flag>]]]" and
// "tcpsvr2://<addr>[/<max online>[/<kick-out s>]]" (send queues always on): a TCP listener
// whose clients' blocks all reach the listeners and to whose clients every Send goes.
#include <memory>
#include <string>
#include <string_view>

#include "channels/comm.h"
#include "net/tcp_server.h"

namespace channels {

class CommTcpSvr : public I_Comm, public std::enable_shared_from_this<CommTcpSvr> {
 public:
  // maximum 0: no maximum; kick-out 0: no kick-out.
  static std::shared_ptr<CommTcpSvr> NewCommTcpSvr(std::string id, std::string address,
                                                   int maximum, int kick_sec, bool use_queue);

  void AddListener(I_CommListener* listener) override { listeners_.Add(listener); }
  void RemoveListener(I_CommListener* listener) override { listeners_.Remove(listener); }
  // n of 0 or less: the whole block. The queued bytes are the channel's own copy. The result
  // is n when at least one client took the block, else 0.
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

 private:
  CommTcpSvr(std::string id, int maximum, int kick_sec);

  const std::string id_;
  const int max_;
  const int kick_;
  std::shared_ptr<net::TcpServer> server_;
  CommListeners listeners_;
};

// Null when the command is refused: another scheme, or a maximum or kick-out that is not a
// whole number from 0 up.
std::shared_ptr<CommTcpSvr> NewCommTcpSvrFromCmd(std::string_view command);
std::shared_ptr<CommTcpSvr> NewCommASyncTcpSvrFromCmd(std::string_view command);

}  // namespace channels
