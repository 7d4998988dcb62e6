#pragma once
// NtripCasterGW ("ntrip.caster.gw"): the caster gateway. One NTRIP 1.0 listener takes uploads
// ("SOURCE", servers) and rovers ("GET", clients). An upload passes through the mount point's
// data-centre record and is published on the gateway's topic hub under its mount point (one
// ordered queue of at most 128 deliveries per subscriber). A rover is admitted by a fixed
// credential, an outside authentication service or unchecked, becomes an NtripCltSession and is
// bound to the mount-point handler that the mount-point list names; the handler decides where
// its data comes from. Positions the rover sends move its session and are reported to an
// outside report service, whose answer can drop the rover.
//
// Threading: configuration and release from the loader's task; handshakes and rover/server data
// on each connection's strand; authentication and reports on the shared workers in the
// plug-in's own groups; status pages on the HTTP task. Made by MakeOwner; the first
// configuration makes the listener, which is closed with every connection on release.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "gateway/gw_clt_session.h"
#include "gateway/gw_mp_handler.h"
#include "gateway/gw_mp_mgr.h"
#include "net/io_runner.h"
#include "ntrip/data_center.h"
#include "ntrip/gnss_caster.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace gateway {

// The gateway's time-out rule for one connection (type 0 unidentified, 1 server, 2 client):
// silence and send idleness in seconds, and the nmea flag of a client's mount point.
bool GwConnTimedOut(std::uint8_t type, double recv_idle_secs, double send_idle_secs,
                    int nmea_flag);

// The fixed credential "user:pass" against a rover's: the user name in any letter case, the
// password exactly and in time independent of where it differs.
bool FixedCredentialMatches(std::string_view fixed, std::string_view user, std::string_view pass);

class NtripCasterGW : public plugin::PlgBase,
                      public foundation::IReloadConf,
                      public foundation::IGetValue,
                      public runtime::IObjectNotify,
                      public plugin::IHttpStatus,
                      public runtime::IGetSubscriber,
                      public ntrip::IGetNtripDC,
                      public ntrip::IGnssCasterProcessor,
                      public IGwSessionOwner,
                      public std::enable_shared_from_this<NtripCasterGW> {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.caster.gw";
  static constexpr std::string_view kDefaultCaption = "Ntrip_GW_Ntrip_1.0_$buildtime$/1.0";
  static constexpr std::string_view kDefaultTraceFmt =
      "trace/#yyyy#/#doy#/$ntripclt$-$mp$-$sessionid$-$timeid$.vrs";
  static constexpr std::size_t kSvrReadSize = 1024, kCltReadSize = 512;
  static constexpr int kHubQueue = 128;
  static constexpr int kAuthParallel = 3, kDataParallel = 5;

  NtripCasterGW();
  ~NtripCasterGW() override;

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  // Page 8 switches a session's trace files: it is left out of the reads, so it is guarded.
  plugin::HttpStatusReads ReadOnlyStatus() const override;
  std::shared_ptr<runtime::SubscribeCenter> GetSubscriber() override { return ex_; }
  ntrip::NtripSvrDC& GetNtripDC() override { return dc_; }
  foundation::Var GetValue(int code, std::span<const foundation::Var> args) override;
  foundation::Status Close() override;

  void KickSession(const std::string& sessionid, const std::string& reason);
  CasterGwMpPtr GetMpPlugin(const std::string& mountpoint) override;
  std::string String() const;

  // The listener's bound "ip:port" ("" before listening).
  std::string ListenAddr() const;
  std::shared_ptr<ntrip::GnssCaster> Caster() const;
  NtripCltSessionPtr FindSession(const std::string& id) const;
  std::vector<NtripCltSessionPtr> Sessions() const;
  std::string ServerCaption() const;
  // Test hooks: the mount-point handlers' lookup, and the trace writer's period.
  void ConfigMpFinder(NtripCasterMPMgr::Finder finder);
  void ConfigTraceInterval(foundation::Duration d);

  // IGwSessionOwner
  std::string TraceFileFmt() const override;
  foundation::Duration TraceWriteInterval() const override;
  void SendCltTrace(const std::function<void(foundation::SuperValue&)>& fill) override;
  std::string LogType() const override { return GetPlugID(); }

  // IGnssCasterProcessor
  std::size_t MakeNtripCltRecvBuff() override { return kCltReadSize; }
  std::size_t MakeNtripSvrRecvBuff() override { return kSvrReadSize; }
  int OnNtripCltData(ntrip::GnssCasterConn& conn, const net::TcpBlock& block,
                     std::int64_t recvbytes, std::int64_t sendbytes) override;
  int OnNtripCltShake(ntrip::GnssCasterConn& conn, ntrip::NtripRequest& req) override;
  int OnNtripSvrShake(ntrip::GnssCasterConn& conn, ntrip::NtripRequest& req) override;
  int OnNtripConnAccept(const boost::asio::ip::tcp::socket&) override { return 1; }
  void OnNtripConnDisconnected(ntrip::GnssCasterConn& conn) override;
  void OnNtripSvrData(ntrip::GnssCasterConn& conn, const net::TcpBlock& block) override;

 private:
  struct Settings {
    std::string addr;
    std::int64_t debugMode = 0;
    std::int64_t defaultTraceFlag = 0;
    std::string traceFmt{kDefaultTraceFmt};
    std::string caption;
    std::string auth_v0;
    std::string clt_auth_url, clt_data_url, svr_auth_url;
    foundation::Duration data_min_interval{};
    foundation::Duration svr_heart{};
    foundation::Duration svr_status{};
  };
  Settings Current() const;
  void FirstConf();
  void SvrAccept(const ntrip::GnssCasterConnPtr& conn);
  void SvrRefuse(ntrip::GnssCasterConn& conn, const std::string& reason);
  bool CheckNtripCltShakeV0(const std::string& user, const std::string& pass,
                            const ntrip::GnssCasterConnPtr& conn, const std::string& request);
  bool CheckNtripCltShakeUrl(const std::string& user, const std::string& pass,
                             const ntrip::GnssCasterConnPtr& conn, const std::string& request);
  // Admits the rover through the connection's admission step, on its strand.
  void OnNtripCltShakeSucc(const std::string& user, const ntrip::GnssCasterConnPtr& conn,
                           const std::string& request);
  // The admission itself (strand only): the session, the reply, the mount-point plug-in.
  void AdmitRover(const std::string& user, const ntrip::GnssCasterConnPtr& conn,
                  const std::string& request, const foundation::SuperValue* answer);
  void ResponseSrcTable(ntrip::GnssCasterConn& conn);
  void ResponseUnauthorized(ntrip::GnssCasterConn& conn);
  void PostReport(const NtripCltSessionPtr& s, const ntrip::GnssCasterConnPtr& conn,
                  std::string json, bool close_report);
  void SendSvrStatus(const std::function<void(foundation::SuperValue&)>& fill);
  void DoRelease();
  // Once the release has begun, disconnects the connection asking to be admitted with the
  // release's reason; true then. Every connection the listener took before the release began is
  // in the release's own disconnects, so this and they together leave none admitted.
  bool RefusedAsClosing(ntrip::GnssCasterConn& conn);
  // Status pages.
  void PageClients(plugin::PlgHttpRec& rec);
  void PageSessions(plugin::PlgHttpRec& rec);
  void PageConnections(plugin::PlgHttpRec& rec);
  void PageServers(plugin::PlgHttpRec& rec);
  void PageNetInfo(plugin::PlgHttpRec& rec);

  std::atomic<std::int32_t> invalidconn_dis_n_{0};
  // Declared before what may hold connections, so that it goes after them: a connection's
  // strand needs the io_context when it is destroyed.
  std::unique_ptr<net::IoRunner> runner_;
  ntrip::NtripSvrDC dc_;
  std::shared_ptr<runtime::SubscribeCenter> ex_;
  const std::shared_ptr<plugin::InnerEx> sessionstatus_recv_ex_;
  const std::shared_ptr<plugin::InnerEx> ntripclt_trace_o_;
  const std::shared_ptr<plugin::InnerEx> ntripsvr_status_o_;
  const std::shared_ptr<plugin::IntervalObject> status_o_;
  const std::shared_ptr<plugin::IntervalObject> ntripclt_status_o_;
  std::atomic<std::int64_t> traceIntervalNs_;
  // Taken around each change of the listener or the records' timer and the release's close, so
  // a reload still under way when the release comes never opens either again after it.
  std::mutex listenMu_;
  bool released_ = false;  // under listenMu_
  std::atomic<bool> closing_{false};  // the release has begun

  mutable std::mutex mu_;  // the members below
  Settings set_;
  bool configured_ = false;
  std::shared_ptr<ntrip::GnssCaster> caster_;
  std::unique_ptr<NtripCasterMPMgr> mp_;
  NtripCasterMPMgr::Finder finder_;
  std::string lastInvalidConnDisInfo_;
  std::map<std::string, NtripCltSessionPtr> sesslst_;
};

foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWFunc(runtime::CreateArgs args);

}  // namespace gateway
