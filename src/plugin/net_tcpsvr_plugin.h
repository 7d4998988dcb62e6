#pragma once
// PlgNetTCPSvr ("net.tcpsvr"): a TCP broadcast server. Every byte block from its input
// subscription or delivered through DispatchData goes to every connected client (one shared
// block on each client's send queue); every block a client sends goes on through the output
// link with the client's connection as sender. Status goes to the status link ("plugid",
// "online") and to the control service's status page.
//
// Threading: configuration and release from the loader's task; input blocks on the
// publishers' tasks; client blocks on the server's per-client receive tasks. Made through
// MakeOwner; the server and links are made by the first configuration.
#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "net/tcp_server.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace plugin {

class PlgNetTCPSvr : public PlgBase,
                     public foundation::IReloadConf,
                     public runtime::IObjectNotify,
                     public IDispatchData,
                     public IHttpStatus,
                     public std::enable_shared_from_this<PlgNetTCPSvr> {
 public:
  static constexpr std::string_view kTypeKey = "net.tcpsvr";
  static constexpr std::uint16_t kRecvBlockSize = 1024;
  static constexpr int kCheckIntervalSecs = 5;

  // The server stops with its last holder; nothing process-wide is touched here.
  ~PlgNetTCPSvr() override;

  // "monitor-flag", "maxonline", "timeout-secs", "addr", "output", "status-o"/"status_o",
  // "input"; never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2: configuration ("非法的JSON配置" when not a SuperValue); 1: release; others: nothing.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // Broadcasts a byte block; anything else, data after release or before a server: ignored.
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  // "action" 1: the client table (503 "503 none connection!" with none online); else the
  // record page.
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  foundation::Status Close() override;

  std::shared_ptr<net::TcpServer> Server() const;
  std::int64_t RecvSize() const { return recv_size_.load(); }

 private:
  void Broadcast(const std::any& data);
  void DoRelease();

  std::atomic<std::int64_t> recv_size_{0};
  mutable std::mutex mu_;  // the two members below
  std::shared_ptr<net::TcpServer> tcpsvr_;
  std::shared_ptr<InnerEx> output_ex_;
};

foundation::Result<runtime::ObjectOwner> CreatePlgNetTCPSvrFunc(runtime::CreateArgs args);

}  // namespace plugin
