#pragma once
// The two position-driven mount-point handlers. Both turn a rover's GGA position into a
// request id on a source plug-in (ICasterGwMpSrc, named by "src"), hold one reference on it for
// the session and subscribe the session to its data.
//   NtripCasterGWDirectMp ("ntrip.caster.gw.direct.mp"): one request per session, keyed by its
//     exact position ("%.9f,%.9f"), renewed once the rover moved 500 m or more.
//   NtripCasterGWGridMp ("ntrip.caster.gw.grid.mp"): the request of the position's grid cell
//     ("%.4f,%.4f" of the cell centre), shared by every rover in the cell; a session keeps its
//     cell until it is in another one and at least "grid-max-dis-km" from the old cell point.
//
// Threading: sessions call from their own tasks, several at once; one session calls one
// sentence at a time. A grid session's record is guarded against a second concurrent position
// by a busy flag (the loser drops its sentence). Source calls return at once.
#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "gateway/gw_mp_handler.h"
#include "gateway/gw_mp_src.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/registry.h"

namespace gateway {

// The cached source plug-in of a handler, looked up again once released or missing.
class MpSrcRef {
 public:
  // True when the id changed (the cached source is dropped).
  bool SetId(std::string_view id);
  std::string Id() const;
  // The living source, or null; is_released tells whether a cached one has been released.
  std::shared_ptr<ICasterGwMpSrc> Get(bool (*is_released)(const runtime::Object*));

 private:
  mutable std::mutex mu_;
  std::string id_;
  std::weak_ptr<runtime::Object> cached_;
};

class NtripCasterGWDirectMp : public plugin::PlgBase,
                              public foundation::IReloadConf,
                              public runtime::IObjectNotify,
                              public plugin::IHttpStatus,
                              public ICasterGwMp,
                              public std::enable_shared_from_this<NtripCasterGWDirectMp> {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.caster.gw.direct.mp";
  // A rover this far (metres) or more from its request's position gets a new request.
  static constexpr double kRenewDistanceM = 500.0;

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;

  void OnNtripData(const CltSessionPtr& session, const gnss::NMEA& nmea) override;
  void RegisterSession(const CltSessionPtr& session) override;
  void UnRegisterSession(const CltSessionPtr& session) override;

  std::size_t SessionCount() const;

 private:
  std::shared_ptr<ICasterGwMpSrc> Source();

  MpSrcRef src_;
  mutable std::mutex mu_;
  std::map<std::string, CltSessionPtr> sesslst_;
};

// One session of the grid handler.
struct GridMpSessionWrapper {
  std::atomic<std::int32_t> busytag{0};
  std::string id;
  std::mutex mu;  // the members below
  std::string gridid;
  std::shared_ptr<ICasterGwMpSrc> src;
  std::weak_ptr<ICasterGwNtripCltSession> ntripsession;
  foundation::Time start_t;
  foundation::Time t;
  double gridlng = 0;
  double girdlat = 0;

  // "GridMpSession-%s-%s" (user, cell) or "GridMpSession-%s" without a session.
  std::string String();
};

class NtripCasterGWGridMp : public plugin::ProjBasePlugin,
                            public foundation::IReloadConf,
                            public runtime::IObjectNotify,
                            public plugin::IHttpStatus,
                            public ICasterGwMp,
                            public std::enable_shared_from_this<NtripCasterGWGridMp> {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.caster.gw.grid.mp";

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;

  void OnNtripData(const CltSessionPtr& session, const gnss::NMEA& nmea) override;
  void RegisterSession(const CltSessionPtr& session) override;
  void UnRegisterSession(const CltSessionPtr& session) override;

  double GridLengthKm() const { return grid_length_km_.load(); }
  double GridMaxDisKm() const { return grid_max_dis_km_.load(); }
  std::size_t SessionCount() const;

 private:
  std::shared_ptr<ICasterGwMpSrc> Source();
  std::shared_ptr<GridMpSessionWrapper> CheckGet(const CltSessionPtr& session, bool* other);
  void ReleaseRequest(GridMpSessionWrapper& rec);

  MpSrcRef src_;
  std::atomic<double> grid_length_km_{1.0};
  std::atomic<double> grid_max_dis_km_{3.6};
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<GridMpSessionWrapper>> lst_;
};

foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWDirectMpFunc(runtime::CreateArgs args);
foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWGridMpFunc(runtime::CreateArgs args);

// Request ids: "%.9f,%.9f" of a position (direct handler).
std::string DirectRequestId(double lng, double lat);

}  // namespace gateway
