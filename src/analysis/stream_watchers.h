#pragma once
// Two small watchers of a byte stream taken from another plug-in:
//
// PlgNmeaAnalyzer ("plg.nmea.analyzer") frames NMEA sentences and, for every sentence that
// parses with a good checksum, sends its position (ECEF "x" "y" "z", "lat" "lng" "h") as a
// record on its output link.
//
// PlgGnssRtcmEphCollector ("gnss.rtcm.eph.collector") keeps, per message number and satellite
// ("1019-G05"), the latest broadcast ephemeris of an RTCM 3 stream and shows the kept ones on
// its status page as a table or as RINEX navigation text.
//
// Threading: input runs on the delivering task under the plug-in's mutex; records, log lines
// and link deliveries go out after the mutex is let go. Status pages run on the request's task.
// Both are made by MakeOwner (their input callbacks hold them weakly).
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "gnss/nmea.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "rtcm/rtcm_eph.h"
#include "runtime/registry.h"

namespace analysis {

class PlgNmeaAnalyzer : public plugin::PlgBase,
                        public plugin::IDispatchData,
                        public foundation::IReloadConf,
                        public runtime::IObjectNotify,
                        public plugin::IHttpStatus,
                        public std::enable_shared_from_this<PlgNmeaAnalyzer> {
 public:
  static constexpr std::string_view kTypeKey = "plg.nmea.analyzer";

  PlgNmeaAnalyzer() = default;
  ~PlgNmeaAnalyzer() override = default;

  // "input": the input link, subscribed with OnInputSubscribeCallback; "output": the output
  // link (made by the first configuration that carries it). Never an error.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2: reconfigure (a SuperValue, else "非法的JSON配置"); 1: release.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // Byte blocks are analysed, other data ignored; after release "插件已经被释放!".
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);
  // "type" 99: a text of the last sentence, the last published one, now and the output link;
  // 1: nothing; anything else: an index page.
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;

  std::string LastNmea() const;

 private:
  struct Posi {
    gnss::Xyz xyz;
    gnss::LngLatH blh;
  };
  void onSentence(gnss::NmeaDecoder& de, std::string_view sentence, std::vector<Posi>& out);

  mutable std::mutex mu_;
  std::unique_ptr<gnss::NmeaDecoder> nmeaDe;
  std::string lastNmea;
  std::string lastNmea_Output;
};

// One kept ephemeris.
struct PlgGnssRtcmEphCollector_EphInfo {
  foundation::Time rtcmTime;  // the ephemeris's resolved time
  rtcm::RtcmEph eph;
  foundation::Time lastuptime;  // when its key was last received
};

class PlgGnssRtcmEphCollector : public plugin::PlgBase,
                                public foundation::IReloadConf,
                                public runtime::IObjectNotify,
                                public plugin::IHttpStatus,
                                public std::enable_shared_from_this<PlgGnssRtcmEphCollector> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.rtcm.eph.collector";
  // The status page never lists more entries than this.
  static constexpr std::size_t kMaxShown = 300;

  using Clock = std::function<foundation::Time()>;

  PlgGnssRtcmEphCollector();
  ~PlgGnssRtcmEphCollector() override = default;

  // "input": the input link, subscribed with OnInputSubscribeCallback. Never an error.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // Byte blocks are decoded at once (also after release: the subscription still delivers).
  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);
  // "filter.sys" (default 255: all) and "secs" (default 0: any age) select entries, sorted by
  // system then satellite; "type" 1 gives a table page, anything else the RINEX texts.
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;

  // The clock of "lastrecv" and of the "secs" filter (tests move it).
  void ConfigClock(Clock now);
  // The selected entries in page order, at most kMaxShown.
  std::vector<PlgGnssRtcmEphCollector_EphInfo> Select(int sys, double secs) const;

 private:
  void onFrame(const rtcm::FrameBlock& frame, std::vector<std::string>& warnings);

  mutable std::mutex mu_;
  Clock clock_;
  std::unique_ptr<rtcm::Rtcm3RawBuf> rtcmRaw;
  std::map<std::string, PlgGnssRtcmEphCollector_EphInfo> ephlst;
};

foundation::Result<runtime::ObjectOwner> CreatePlgNmeaAnalyzerFunc(runtime::CreateArgs args);
foundation::Result<runtime::ObjectOwner> CreatePlgGnssRtcmEphCollectorFunc(runtime::CreateArgs args);

}  // namespace analysis
