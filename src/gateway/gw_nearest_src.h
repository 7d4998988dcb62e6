#pragma once
// NtripCasterGWNearestSrc ("ntrip.caster.gw.nearest.src"): a position-driven source that serves
// each request from the nearest configured reference station. A station is a topic on another
// plug-in's hub (the gateway's hub carries every upload under its mount point). Subscribers are
// subscribed straight to the station's topic; with "convert-vrs-flag" 1 each subscriber gets the
// station's MSM4/MSM7 observations re-encoded as MSM4 under the station's "satid", followed by
// a 1005 and a 1033 at most every 5 s.
//
// Threading: the ICasterGwMpSrc calls come from the rovers' tasks and return at once; the work
// of one request runs in order on DefaultWorkers() under the request id. Rewriting runs in the
// exchange hub's delivery task of each subscriber, one task per subscriber at a time.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/gofmt.h"
#include "foundation/object_interfaces.h"
#include "foundation/process_numbers.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "gateway/gw_mp_src.h"
#include "gnss/hemi_plg_settings.h"
#include "gnss/nmea.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "rtcm/msm_raw_codec.h"
#include "rtcm/msm_raw_epoch.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "runtime/hub.h"
#include "runtime/monitor.h"
#include "runtime/registry.h"

namespace gateway {

// One configured station. Reloads replace records as a whole; the cache of the exchange
// plug-in is shared by the copies of one station while its "plugid" stays the same.
struct NearestStation {
  struct ExCache {
    std::mutex mu;
    std::weak_ptr<runtime::Object> obj;
  };
  std::string id;
  std::string exid;
  int satid = 0;  // 0..4095: the messages carry it in 12 bits
  std::string topic;
  double x = 0, y = 0, z = 0;  // ECEF, m
  double b = 0, l = 0, h = 0;  // deg, deg, m
  int loadflag = 0;
  std::shared_ptr<ExCache> ex = std::make_shared<ExCache>();

  // Applies one "src" entry's keys in their fixed order (a later position form wins).
  void Apply(const foundation::SuperValue& entry);
};
using NearestStationPtr = std::shared_ptr<const NearestStation>;

// What the rewriting reads, replaced as a whole by each reload.
struct NearestRewriteSettings {
  int convert_vrs_flag = 0;
  std::string naviSysFilter;  // system letters to keep; empty keeps all
  std::uint8_t bd3_enable = 1;
  gnss::HemiSigLists sig;
  std::string msg1033_AntennaDescriptor;
  std::string msg1033_ReceiverTypeDescriptor;
  std::string msg1033_ReceiverSerialNumber;
  std::string msg1033_ReceiverFirmwareVersion;
};

// The rewriting state of one subscriber: its own frame decoder, epoch and 5-second clock.
// Used by one task at a time.
class NearestVrsRewriter {
 public:
  using Clock = std::chrono::steady_clock;
  // id names the frame decoder; log_type heads the warnings.
  NearestVrsRewriter(std::string id, std::string log_type);

  // The MSM4 frames (and due station messages) the block completes; empty when none.
  std::vector<std::uint8_t> Rewrite(std::span<const std::uint8_t> block,
                                    const NearestRewriteSettings& s, const NearestStation& st,
                                    Clock::time_point now);

 private:
  void OnFrame(const rtcm::FrameBlock& frame);
  void OnMsm(rtcm::RtcmRawMsm& msg);
  void EncodeEpoch(rtcm::RtcmRawObsEpoch& epoch);

  std::string log_type_;
  rtcm::Rtcm3RawBuf buf_;
  rtcm::RtcmRawObsEpochInput epochInput_;
  bool epoch_sent_ = false;  // the held epoch was encoded already
  std::optional<Clock::time_point> last_1005_1033_t_;
  const NearestRewriteSettings* s_ = nullptr;  // valid during Rewrite
  const NearestStation* st_ = nullptr;
  foundation::BytesBuilder out_;
};

class NtripCasterGWNearestSrc : public plugin::ProjBasePlugin,
                                public foundation::IReloadConf,
                                public runtime::IObjectNotify,
                                public plugin::IHttpStatus,
                                public plugin::IHttpDo,
                                public ICasterGwMpSrc,
                                public std::enable_shared_from_this<NtripCasterGWNearestSrc> {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.caster.gw.nearest.src";

  NtripCasterGWNearestSrc();
  ~NtripCasterGWNearestSrc() override;

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;
  plugin::HttpAnswer OnHttpDo(plugin::PlgHttpRec& rec) override;

  int BeginRequestRef(const std::string& id, const gnss::NMEA& nmea,
                      const std::string& session_id) override;
  int EndRequestRef(const std::string& id, const std::string& session_id) override;
  foundation::Status Subscribe(const std::string& id, const std::any& subscriber_id,
                               const runtime::SubscribeCbFunc& callback) override;
  foundation::Status UnSubscribe(const std::string& id, const std::any& subscriber_id) override;

  // "request cnt:%d\r\n".
  std::string String() const;
  std::size_t RequestCount() const;
  // The station a live request was given ("" when none or no such request).
  std::string RequestStationId(const std::string& id) const;
  // The station nearest to the position; null without stations.
  NearestStationPtr ChooseStation(double lng, double lat) const;
  // Where the 5-second rule reads the time (tests move it by hand).
  void ConfigClock(std::function<NearestVrsRewriter::Clock::time_point()> now);

 private:
  struct RequestRec;
  struct SessState;
  struct SubRec;
  using RequestPtr = std::shared_ptr<RequestRec>;

  RequestPtr FindRequest(const std::string& id) const;
  // Brings the subscriber's subscription at the exchange plug-in in line with the request it
  // wants now; runs in the task group of a request it wanted, one run per subscriber at a time.
  void Reconcile(const std::shared_ptr<SubRec>& sub);
  // Takes every subscription the source holds at the stations' plug-ins away: a released
  // source serves nobody, and tasks it left queued may never run.
  void DropSubscriptions();
  // A station's plug-in that is made again (it went away and came back, or was replaced) has
  // none of the subscriptions the old one held: every subscriber of its requests runs again.
  void WatchStationPlugins();
  void OnStationPlugin(const std::string& plugid);
  std::shared_ptr<const NearestRewriteSettings> Settings() const;
  std::string LogType() const;
  void Post(const std::string& id, std::function<void()> fn);

  std::shared_ptr<runtime::SubscribeCenter> ex_;
  mutable std::mutex mu_;  // guards the maps and settings below
  std::map<std::string, NearestStationPtr> lstConf_;
  std::unordered_map<std::string, RequestPtr> requestMap_;
  // Subscriber key -> the request it wants and the subscription it holds. What a subscriber
  // wants is written by the calls themselves, in the order the rover made them, so a removal
  // queued behind a move never takes the subscription of the request that replaced it.
  std::map<std::string, std::shared_ptr<SubRec>> subs_;
  std::shared_ptr<const NearestRewriteSettings> settings_;
  std::function<NearestVrsRewriter::Clock::time_point()> now_;
  std::once_flag watch_once_;
  const std::any watch_id_ = std::any(foundation::Sprintf("gw.nearest.src:%p", this));
  // Part of the id under which this source subscribes at the stations' plug-ins, so that a
  // source reloaded under the same name never takes or replaces the old one's subscriptions.
  const std::uint32_t dna_ = foundation::NewObjectDNA();
};

foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWNearestSrcFunc(runtime::CreateArgs args);

}  // namespace gateway
