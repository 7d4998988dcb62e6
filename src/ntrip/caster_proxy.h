#pragma once
// The caster proxy: an NTRIP 1.0 caster for rovers that holds no streams of its own.
//
// ProjNtripCasterProxyMP ("ntrip.caster.proxy.mp") is the mount-point list: per mount point a
// source-table record and the upstream caster's address, mount point and credential.
// ProjNtripCasterProxy ("ntrip.caster.proxy") admits rovers on its own listener and shares one
// upstream NtripClient among all rovers of one mount point whose positions lie in one 3 km grid
// cell: the rovers' GGA goes upstream on it and every upstream block goes to each of them.
//
// Threading: configuration and release from the loader's task; admission, rover data and
// disconnection on each rover connection's strand; authentication on the shared workers; each
// upstream session's work in a worker group of its own; delivery to rovers on the proxy hub's
// per-rover queues. Both plug-ins are made by MakeOwner (the creators do so).
#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "gnss/nmea.h"
#include "net/io_runner.h"
#include "ntrip/gnss_caster.h"
#include "ntrip/ntrip_client.h"
#include "plugin/proj_base_plugin.h"
#include "rtcm/rtcm_raw_file.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace ntrip {

// One mount point of the list.
struct MPProxyConf {
  std::string id;
  std::string srcText;  // "$id$" stands for the id
  std::string remoteaddr;
  std::string user;
  std::string pass;
  std::string proxyService;
};
struct MPProxyReq {
  std::string reqService;
};
struct MPProxyResp {
  std::string remoteaddr;
  std::string user;
  std::string pass;
  std::string proxyService;
};

class ProjNtripCasterProxyMP : public plugin::ProjBasePlugin,
                               public foundation::IReloadConf,
                               public runtime::IObjectNotify {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.caster.proxy.mp";

  // "list": entries are added or updated by "id"; entries left out of a new list stay.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // The entry whose id is the requested mount point exactly.
  std::optional<MPProxyResp> GetProxyMP(const MPProxyReq& req) const;
  // The source-table records, sorted by id, each followed by one CR LF; cached until the next
  // configuration with a non-empty list.
  std::string GetSourceTableText();

 private:
  mutable std::mutex mu_;
  std::map<std::string, MPProxyConf> Mplst_;
  std::string SrcTable_;
};

class ProjNtripCasterProxy;
class NtripCltProxyFrontend;

// One upstream connection shared by the rovers of one mount point and grid cell. Kept for the
// proxy's life; its NtripClient lives while at least one rover is attached. Every operation
// runs in the worker group keyed by this object, one at a time, in posting order.
class NtripCltProxyBackendSession
    : public std::enable_shared_from_this<NtripCltProxyBackendSession> {
 public:
  NtripCltProxyBackendSession(std::weak_ptr<ProjNtripCasterProxy> owner, std::string reqservice,
                              std::string topic, double lng, double lat);

  const std::string& Topic() const { return topic_; }
  double Lng() const { return lng_; }
  double Lat() const { return lat_; }
  int Online() const { return online_.load(); }
  // Adds n rovers; at 0 the upstream connection is closed (queued behind earlier work).
  void Delta(int n);
  // Queues the rover's sentence for upstream; the first one also looks up and connects.
  void DoNmea(const gnss::NMEA& nmea);
  // The upstream client while one is wanted (for status and tests).
  std::shared_ptr<NtripClient> Client() const;
  // Why the upstream caster last refused the request; "" while it has not.
  std::string LastRefusal() const;
  // Closes the upstream connection now (release and the owner's end).
  void Shutdown();

 private:
  void Post(std::function<void(NtripCltProxyBackendSession&)> fn);
  void innerDoNmea(gnss::NMEA nmea);
  void innerCheckDoConnect();
  void innerDoDisconnect();

  const std::weak_ptr<ProjNtripCasterProxy> owner_;
  const std::string reqservice_;
  const std::string topic_;
  const double lng_, lat_;
  std::atomic<int> online_{0};
  mutable std::mutex mu_;  // the members below
  std::optional<MPProxyResp> proxyinfo_;
  std::shared_ptr<NtripClient> ntripclt_;
  std::string lastRefusal_;
  bool shut_ = false;
};

// One admitted rover: the connection's tag object.
class NtripCltProxyFrontend {
 public:
  NtripCltProxyFrontend(std::weak_ptr<GnssCasterConn> sender, std::string reqservice,
                        std::shared_ptr<rtcm::ProjGNSSRTCMRawFilePlug> rec)
      : sender_(std::move(sender)), reqservice_(std::move(reqservice)), savePlug_(std::move(rec)) {}

  // Runs on the rover connection's strand.
  void OnNmea(ProjNtripCasterProxy& owner, const gnss::NMEA& nmea);
  void releaseBackend(ProjNtripCasterProxy& owner);
  // Queues the recorder's close behind the blocks already handed to it.
  void CloseRecorder();
  std::shared_ptr<NtripCltProxyBackendSession> Backend() const { return backend_; }
  const std::shared_ptr<rtcm::ProjGNSSRTCMRawFilePlug>& Recorder() const { return savePlug_; }

 private:
  // Weak: the connection holds this object as its tag.
  const std::weak_ptr<GnssCasterConn> sender_;
  const std::string reqservice_;
  const std::shared_ptr<rtcm::ProjGNSSRTCMRawFilePlug> savePlug_;
  std::shared_ptr<NtripCltProxyBackendSession> backend_;
};

class ProjNtripCasterProxy : public plugin::ProjBasePlugin,
                             public foundation::IReloadConf,
                             public runtime::IObjectNotify,
                             public runtime::IGetSubscriber,
                             public IGnssCasterProcessor,
                             public std::enable_shared_from_this<ProjNtripCasterProxy> {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.caster.proxy";
  static constexpr std::string_view kServerCaption = "CasterProxyPlugin";
  static constexpr std::string_view kDefaultSaveFmt = "raw/$user$-$id$.#doy#";
  static constexpr double kGridLengthKm = 3;
  static constexpr double kGridMaxDisKm = 5;
  static constexpr std::size_t kSvrReadSize = 1024, kCltReadSize = 512;

  ProjNtripCasterProxy();
  ~ProjNtripCasterProxy() override;

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  std::shared_ptr<runtime::SubscribeCenter> GetSubscriber() override { return ex_; }

  std::string ListenAddr() const;
  std::shared_ptr<GnssCaster> Caster() const;
  std::shared_ptr<ProjNtripCasterProxyMP> MP() const;
  // The upstream session of a key ("<mount point>-<cell id>"), none before its first rover.
  std::shared_ptr<NtripCltProxyBackendSession> FindBackend(const std::string& key) const;
  std::shared_ptr<NtripCltProxyBackendSession> CheckGetBackend(const std::string& mp, double lng,
                                                               double lat);

  // IGnssCasterProcessor
  std::size_t MakeNtripCltRecvBuff() override { return kCltReadSize; }
  std::size_t MakeNtripSvrRecvBuff() override { return kSvrReadSize; }
  int OnNtripCltData(GnssCasterConn& conn, const net::TcpBlock& block, std::int64_t,
                     std::int64_t) override;
  int OnNtripCltShake(GnssCasterConn& conn, NtripRequest& req) override;
  int OnNtripSvrShake(GnssCasterConn&, NtripRequest&) override { return -1; }
  int OnNtripConnAccept(const boost::asio::ip::tcp::socket&) override { return 1; }
  void OnNtripConnDisconnected(GnssCasterConn& conn) override;
  void OnNtripSvrData(GnssCasterConn&, const net::TcpBlock&) override {}

 private:
  friend class NtripCltProxyFrontend;
  struct Settings {
    std::string addr;
    std::string users_savertcm;
    std::string savertcm_filefmt;
    std::string ntrip_clt_auth_url;
  };
  Settings Current() const;
  void CheckNtripCltShakeUrl(const GnssCasterConnPtr& conn, const std::string& url,
                             const std::string& user, const std::string& pass, std::string json);
  void OnNtripCltShakeSucc(const std::string& user, const GnssCasterConnPtr& conn);
  void Refuse(GnssCasterConn& conn, const std::string& reason);
  void Subscribe(const GnssCasterConnPtr& conn,
                 const std::shared_ptr<rtcm::ProjGNSSRTCMRawFilePlug>& rec,
                 const std::string& topic);
  void Unsubscribe(GnssCasterConn& conn, const std::string& topic);
  void DoRelease();

  // Declared first so that it goes last: the subscriptions may hold connections, whose strands
  // need the io_context when they are destroyed.
  std::unique_ptr<net::IoRunner> runner_;
  std::shared_ptr<runtime::SubscribeCenter> ex_;
  // Taken around each change of the listener and the release's close, so a reload still under
  // way when the release comes never opens the listener after the release closed it.
  std::mutex listenMu_;
  bool released_ = false;  // under listenMu_
  mutable std::mutex mu_;  // the members below
  foundation::SuperValue conf_;
  Settings set_;
  std::shared_ptr<GnssCaster> caster_;
  std::weak_ptr<ProjNtripCasterProxyMP> mp_;
  std::map<std::string, std::shared_ptr<NtripCltProxyBackendSession>> backend_session_;
  // Guards every connection's TagPtr: admission may run on a worker while the strand reads.
  mutable std::mutex tagMu_;
};

foundation::Result<runtime::ObjectOwner> CreateNtripCasterProxyFunc(runtime::CreateArgs args);
foundation::Result<runtime::ObjectOwner> CreateNtripCasterProxyMPFunc(runtime::CreateArgs args);

}  // namespace ntrip
