#pragma once
// PlgNtripCaster ("ntrip.caster"): a plain NTRIP 1.0 caster. Servers ("SOURCE") upload to a
// mount point, their blocks pass through the mount point's data-centre record and go out on a
// topic hub; rovers ("GET") of a mount point are served by one hub subscriber, which hands each
// block once per I/O thread to the rovers' own ordered, bounded send queues (a rover's bytes
// in upload order, from its own mount point only; a slow rover holds up no other). Servers and
// rovers are checked by outside HTTP services when their URLs are set, else admitted unchecked
// (said once in the log). "GET /" answers the source table.
//
// Threading: configuration and release from the loader's task; handshakes and server data on
// each connection's strand; authentication on the shared workers; rover sends leave the hub's
// task at once and are written on each rover's strand without blocking. Made through
// MakeOwner; the listener is made by the first configuration and closed, with every
// connection, on release.
#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "net/io_runner.h"
#include "ntrip/data_center.h"
#include "ntrip/gnss_caster.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace ntrip {

class PlgNtripCaster : public plugin::PlgBase,
                       public foundation::IReloadConf,
                       public runtime::IObjectNotify,
                       public plugin::IHttpStatus,
                       public runtime::IGetSubscriber,
                       public IGetNtripDC,
                       public IGnssCasterProcessor,
                       public std::enable_shared_from_this<PlgNtripCaster> {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.caster";
  static constexpr std::string_view kServerCaption = "Caster Plugins";
  static constexpr std::size_t kSvrReadSize = 1024, kCltReadSize = 512;
  // Unconfigured mount points stay in the source table this long after their last block.
  static constexpr double kSourceActiveSecs = 300;
  // A server's status reports go on this long after it went offline (unless another server
  // took its mount point first).
  static constexpr double kOfflineReportSecs = 600;

  PlgNtripCaster();
  ~PlgNtripCaster() override;

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;
  // The status pages only read.
  std::shared_ptr<runtime::SubscribeCenter> GetSubscriber() override { return ex_; }
  NtripSvrDC& GetNtripDC() override { return dc_; }
  foundation::Status Close() override;

  // The listener's bound "ip:port" ("" before listening).
  std::string ListenAddr() const;
  std::shared_ptr<GnssCaster> Caster() const;

  // IGnssCasterProcessor
  std::size_t MakeNtripCltRecvBuff() override { return kCltReadSize; }
  std::size_t MakeNtripSvrRecvBuff() override { return kSvrReadSize; }
  int OnNtripCltData(GnssCasterConn&, const net::TcpBlock&, std::int64_t, std::int64_t) override {
    return 1;
  }
  int OnNtripCltShake(GnssCasterConn& conn, NtripRequest& req) override;
  int OnNtripSvrShake(GnssCasterConn& conn, NtripRequest& req) override;
  int OnNtripConnAccept(const boost::asio::ip::tcp::socket&) override { return 1; }
  void OnNtripConnDisconnected(GnssCasterConn& conn) override;
  void OnNtripSvrData(GnssCasterConn& conn, const net::TcpBlock& block) override;

 protected:
  // Stops the listener, the connections and their threads, after which no connection calls
  // into this object; safe to call again. A class that overrides the connection callbacks calls
  // it from its own destructor: by the time this class's destructor runs, the derived part is
  // already gone while connections may still be calling into it.
  void StopServing();

 private:
  struct Settings {
    std::string addr;
    int sourceTableFlag = 0;
    std::string clt_auth_url, svr_auth_url;
    int def_heart_secs = 0;
    std::int64_t status_secs = 0;
  };
  struct SvrStatus;
  struct RoverFanout;
  Settings Current() const;
  void SvrAdmit(const GnssCasterConnPtr& conn);
  void CltAdmit(const GnssCasterConnPtr& conn);
  // Posts the check; the reply admits, or the whole 401 reply goes out and the peer is dropped.
  void Authenticate(const GnssCasterConnPtr& conn, const std::string& url, std::string json,
                    bool server);
  void Refuse(GnssCasterConn& conn, const std::string& reason);
  void ResponseSrcTable(GnssCasterConn& conn);
  // The periodic status reports of one admitted server, on the time wheel under its session.
  void StartSvrStatus(const GnssCasterConnPtr& conn, std::int64_t secs);
  bool SvrStatusRun(const std::shared_ptr<SvrStatus>& st);
  void SendPlugStatus();
  void DoRelease();
  // An admitted rover joins its mount point's fan-out, which sends it the admission reply
  // ahead of any block; it leaves (false when it was not in it) on disconnect.
  void JoinFanout(const GnssCasterConnPtr& conn);
  bool LeaveFanout(GnssCasterConn& conn);

  // Shared with the fan-outs, whose strands must not outlive its io_context. Declared first so
  // that it goes last: the source records and subscriptions below may hold connections, whose
  // strands need the io_context when they are destroyed.
  std::shared_ptr<net::IoRunner> runner_;
  std::once_flag stopServing_;
  // Taken around each change of the listener and the release's close, so a reload still under
  // way when the release comes never opens the listener after the release closed it.
  std::mutex listenMu_;
  bool released_ = false;  // under listenMu_
  NtripSvrDC dc_;
  std::shared_ptr<runtime::SubscribeCenter> ex_;
  const std::shared_ptr<plugin::IntervalObject> svrStatusO_;
  std::atomic<bool> openWarned_{false};
  mutable std::mutex mu_;  // the members below
  Settings set_;
  std::shared_ptr<GnssCaster> caster_;
  std::map<std::string, std::shared_ptr<SvrStatus>> svrStatus_;  // by session id
  std::mutex fan_mu_;  // fanouts_, and each fan-out's hub subscription
  std::map<std::string, std::shared_ptr<RoverFanout>> fanouts_;  // by mount point
};

foundation::Result<runtime::ObjectOwner> CreateNtripCasterPlugFunc(runtime::CreateArgs args);

}  // namespace ntrip
