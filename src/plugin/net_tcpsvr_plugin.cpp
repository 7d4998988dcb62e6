/*
 * Relays bytes between plug-in links and TCP clients. A block from the input link or DispatchData
 * passes through Broadcast to the clients, while a block received from a client leaves through
 * this class's own output link. ReloadConf makes the server and that link on its first call and
 * reuses them later; the input and status links belong to PlgBase. Callbacks hold the plug-in or
 * the link weakly and take the server through Server(), so a call arriving during DoRelease finds
 * either a live server or none.
 */
#include "plugin/net_tcpsvr_plugin.h"

#include <boost/beast/http/field.hpp>

#include <utility>
#include <vector>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "foundation/time_text.h"
#include "net/http_rec.h"
#include "net/http_server.h"
#include "net/json_pages.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kNoConnection = "503 none connection!";
// The keys are those OnHttpStatus sets in each client row, so a column renamed here must be
// renamed there too.
constexpr std::string_view kClientCaptions =
    R"j({"from":"连接地址","recv-info":"接收统计","send-info":"发送统计","start-t":"连接时间",)j"
    R"j("timeout-t":"交互延迟(s)","lastwarning":"信息"})j";
constexpr int kActionClients = 1;

}  // namespace

PlgNetTCPSvr::~PlgNetTCPSvr() = default;

// Hands out a shared copy, so a caller can go on using the server while DoRelease takes it out of
// the member. Null before the first configuration and after release.
std::shared_ptr<net::TcpServer> PlgNetTCPSvr::Server() const {
  std::lock_guard lk(mu_);
  return tcpsvr_;
}

foundation::Status PlgNetTCPSvr::ReloadConf(const foundation::SuperValue& conf) {
  // Must come before the status and input links are configured: PlgBase gives each link its owner
  // only once, when it makes the link.
  SetRealPlg(this);
  std::shared_ptr<net::TcpServer> svr;
  std::shared_ptr<InnerEx> out;
  {
    std::lock_guard lk(mu_);
    if (!output_ex_) {
      output_ex_ = std::make_shared<InnerEx>();
      output_ex_->ConfigOwnerPlug(this);
    }
    // Made once; later configurations change the settings of the same server, so they do not
    // replace it under connected clients.
    if (!tcpsvr_) {
      tcpsvr_ = net::TcpServer::NewTcpServerEx(GetPlugID());
      tcpsvr_->LogTypeStr = foundation::Sprintf("%d", foundation::NewObjectDNA());
      tcpsvr_->BlockRecvSize = kRecvBlockSize;
      tcpsvr_->UseQueueSend = true;
      // The server's callback holds the link weakly, so it does not prolong the link's life; a
      // block that arrives after the link is gone is dropped.
      std::weak_ptr<InnerEx> weak_out = output_ex_;
      tcpsvr_->OnRecvBufEvent = [weak_out](net::TcpServerClientConnection& conn,
                                           const net::TcpBlock& block) {
        if (auto o = weak_out.lock()) {
          o->OutputBufferEx(block, std::any(conn.shared_from_this()), {});
        }
      };
    }
    // Copies leave the locked block so that everything below runs without mu_. Server() takes the
    // same non-recursive mutex, so a status callback run under the lock would deadlock.
    svr = tcpsvr_;
    out = output_ex_;
  }
  // A missing "monitor-flag" sets the flag back to 1, whereas a missing "maxonline",
  // "timeout-secs" or "addr" leaves the earlier setting as it was.
  svr->MonitorFlag = static_cast<int>(conf.AsInt64("monitor-flag", 1));
  if (!conf.ValueByName("maxonline").IsNil()) {
    (void)svr->SetMaxOnline(static_cast<std::uint32_t>(conf.AsInt64("maxonline", 0)));
  }
  if (!conf.ValueByName("timeout-secs").IsNil()) {
    (void)svr->ConfigCheckTimeoutInterval(kCheckIntervalSecs);
    (void)svr->ConfigKickTimeOut(static_cast<int>(conf.AsInt64("timeout-secs", 0)));
  }
  // Comes after the receive callback and the limits are set, so the first client already meets
  // them. On a server that is already active only the address is passed on, without a second
  // Start.
  if (const std::string addr = conf.StringByName("addr", ""); !addr.empty()) {
    (void)svr->SetAddress(addr);
    if (!svr->GetActive()) (void)svr->Start();
  }
  (void)out->ReloadConf(conf.ValueByName("output"));

  // Both spellings are accepted; "status_o" is read only when "status-o" is nil.
  foundation::SuperValue status = conf.ValueByName("status-o");
  if (status.IsNil()) status = conf.ValueByName("status_o");
  // The status and input links belong to this plug-in, so a strong pointer in their callbacks
  // could form a cycle that keeps it alive for good.
  std::weak_ptr<PlgNetTCPSvr> weak = weak_from_this();
  (void)ReloadStatusOConf(
      status,
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        auto link = self->StatusOutputEx();
        auto s = self->Server();
        if (!link) return;
        link->SendStatusFunc([&](foundation::SuperValue& report) {
          report.SetKeyString("plugid", self->GetPlugID());
          report.SetKeyInt("online", s ? s->GetOnlineCnt() : 0);
        });
      },
      {}, {});
  (void)ReloadInputConf(conf.ValueByName("input"),
                        [weak](const std::any&, const std::string&, const std::any&,
                               const std::any& data, const std::any&, bool&) {
                          // Broadcast does the filtering, so a message that is not a byte block is
                          // passed over here without an error.
                          if (auto self = weak.lock()) self->Broadcast(data);
                          return true;
                        });
  return {};
}

// The single way out to the clients, for subscribed input as well as DispatchData.
void PlgNetTCPSvr::Broadcast(const std::any& data) {
  if (IsRelease()) return;
  // The pointer form of any_cast gives null for another type instead of throwing; the second test
  // catches a ByteBlock that holds no buffer.
  const auto* block = std::any_cast<ByteBlock>(&data);
  if (block == nullptr || !*block) return;
  auto svr = Server();
  if (!svr) return;
  // Counts each block once, however many clients get it: a 100-byte block sent to 3 clients adds
  // 100, not 300.
  recv_size_.fetch_add(static_cast<std::int64_t>((*block)->size()));
  (void)svr->Send2All(*block);
}

foundation::Status PlgNetTCPSvr::DispatchData(std::string_view, const std::any&,
                                              const std::any& data, const std::any&) {
  Broadcast(data);
  return {};
}

runtime::NotifyResult PlgNetTCPSvr::OnObjectNotify(const std::any&, int op, const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    DoRelease();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

// Release comes first: it marks the plug-in released, which stops Broadcast, and lets go of the
// base's links. The server is moved out under the lock but stopped outside it, and a second call
// finds no server to stop.
void PlgNetTCPSvr::DoRelease() {
  Release();
  std::shared_ptr<net::TcpServer> svr;
  std::shared_ptr<InnerEx> out;
  {
    std::lock_guard lk(mu_);
    svr = std::move(tcpsvr_);
    out = output_ex_;
  }
  // This output link is a member of this class, apart from the base's three, so PlgBase::Release
  // does not reach it.
  if (out) {
    out->UnSubscribePre();
    out->Release();
  }
  if (svr) {
    svr->DisconnectAll();
    svr->Stop();
  }
}

foundation::Status PlgNetTCPSvr::Close() {
  DoRelease();
  return {};
}

HttpAnswer PlgNetTCPSvr::OnHttpStatus(PlgHttpRec& rec) {
  auto svr = Server();
  if (rec.QryAsInt("action", 0) == kActionClients) {
    // Opening the client table switches monitoring on even if the configuration had set 0; the
    // next ReloadConf sets the flag again.
    if (svr) svr->MonitorFlag = 1;
    foundation::SuperValue rows = foundation::NewSVArray();
    if (svr) {
      // One reading of the clock serves all rows, so their delays can be compared with each other.
      const foundation::Time now = svr->Now();
      svr->RangeOnlineList([&](net::TcpServerClientConnection& c) {
        foundation::SuperValue row = foundation::NewSVObject();
        row.SetKeyString("from", c.GetRemoteAddr());
        row.SetKeyString("recv-info", c.RecvMonitor().SpeedInfo());
        row.SetKeyString("send-info", c.SendMonitor().SpeedInfo());
        row.SetKeyString("start-t", foundation::DateTimeString(c.GetConnectedTime()));
        row.SetKeyString("timeout-t", foundation::Sprintf(
                                          "%.2f(s)", foundation::SecondSub(c.GetLastActivityT(), now)));
        row.SetKeyString("lastwarning", c.LastWarning());
        rows.ArrayAppendValue(foundation::Var(row));
        return true;
      });
    }
    // Covers both a missing server and one without clients, since rows stays empty in either case.
    if (rows.Count() == 0) {
      if (rec.RespW != nullptr) net::HttpError(*rec.RespW, kNoConnection, 503);
      return {};
    }
    net::JSON2Table(rec.RespW, kClientCaptions, rows.AsJSONBytes(true));
    return {};
  }
  auto in = InputEx();
  foundation::SuperValue page = foundation::NewSVObject();
  page.SetKeyString("plugid", GetPlugID());
  page.SetKeyString("uuid", AppUUID());
  page.SetKeyString("input-size",
                    foundation::HumanFilesizeU(static_cast<std::uint64_t>(recv_size_.load())));
  page.SetKeyString("addr", svr ? svr->GetAddr() : std::string());
  page.SetKeyInt("online", svr ? svr->GetOnlineCnt() : 0);
  page.SetKeyInt("maxonline", svr ? svr->GetMaxOnline() : 0);
  page.SetKeyBool("active", svr && svr->GetActive());
  // Prints the link's address as an identity only, to tell whether an input link exists and
  // whether it is still the same one.
  page.SetKeyString("input-ex",
                    foundation::Sprintf("%p", static_cast<const void*>(in.get())));
  net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
  return {};
}

foundation::Result<runtime::ObjectOwner> CreatePlgNetTCPSvrFunc(runtime::CreateArgs args) {
  return NewPlugWithId<PlgNetTCPSvr>(args);
}

}  // namespace plugin
