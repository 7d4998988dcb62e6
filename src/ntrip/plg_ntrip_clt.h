#pragma once
// ProjNtripClient ("ntrip.clt"): pulls one mount point from an outside caster as an NTRIP 1.0
// rover and hands every block (the caster's reply first) to its output link. Optionally it
// accounts the stream in a data-centre record, sends a GGA position every 10 s (a fixed text)
// and/or forwards sentences taken from another plug-in (kept in a file when asked), checks
// the caster for silence, reports status and serves a status page.
//
// Threading: configuration and release from the loader's task; the client's events on its
// transport's strand; positions on DefaultWorkers ("<id>_post_nmea"); the silence check and
// the position task on the time wheel. Made by MakeOwner; release drops the client.
#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "gnss/nmea.h"
#include "ntrip/ntrip_client.h"
#include "ntrip/plg_ntrip_dc.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/monitor.h"
#include "runtime/registry.h"
#include "runtime/timer_cron.h"

namespace ntrip {

class ProjNtripClient : public plugin::PlgBase,
                        public foundation::IReloadConf,
                        public foundation::IGetValue,
                        public runtime::IObjectNotify,
                        public plugin::IHttpDo,
                        public plugin::IHttpStatus,
                        public std::enable_shared_from_this<ProjNtripClient> {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.clt";
  static constexpr std::chrono::seconds kNmeaInterval{10};
  static constexpr std::chrono::seconds kCheckInterval{20};
  static constexpr int kSilenceSecs = 30;

  ProjNtripClient();
  ~ProjNtripClient() override;

  // UnChangedErr when no connection setting changed.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // 0 last position text, 1 time of the first position since the connect, 2 the first block
  // after the connect as text, 3 connections made.
  foundation::Var GetValue(int code, std::span<const foundation::Var> args) override;
  plugin::HttpAnswer OnHttpDo(plugin::PlgHttpRec& rec) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  foundation::Status Close() override;

  // Tests shorten the position period; before the first "nmea".
  void ConfigNmeaInterval(std::chrono::milliseconds d) { nmea_interval_ = d; }
  // Tests shorten the silence check (its period and limit); before the first configuration.
  void ConfigSilenceCheck(std::chrono::milliseconds every, int secs) {
    check_interval_ = every;
    silence_secs_ = secs;
  }
  std::shared_ptr<NtripClient> Client() const;
  std::string LastWarning() const;
  std::string NmeaSaveFile() const;
  std::int64_t ConnN() const { return conn_n_.load(); }

 private:
  void OnRecv(NtripClient& c, const net::TcpBlock& block);
  void OnConnected(NtripClient& c);
  void OnDisconnected(NtripClient& c);
  void PostNmea();
  void SendNmea();
  bool OnNmeaInput(const std::any& data);
  void SaveNmea(const std::string& sentence);
  void CheckSilence();
  void ScheduleNmeaTask();
  void DoRelease();

  std::atomic<std::int64_t> conn_n_{0};
  const std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_recv_;
  plugin::InnerInput nmea_ex_;
  // Held weakly: a record goes with its data centre, and a data centre loaded anew is found
  // at the next connect.
  DCNtripSvrPlugRec dc_link_;
  std::atomic<int> nmea_task_flag_{0};
  std::atomic<bool> first_pending_{false};
  std::chrono::milliseconds nmea_interval_{kNmeaInterval};
  std::chrono::milliseconds check_interval_{kCheckInterval};
  int silence_secs_ = kSilenceSecs;

  mutable std::mutex mu_;  // the members below
  bool made_ = false;
  std::shared_ptr<NtripClient> ntripclt_;
  std::shared_ptr<runtime::Timer> check_timer_, nmea_timer_;
  std::string addr_, user_, pass_, mp_;
  std::string lastnmea_;
  std::string nmea_;
  foundation::Time first_nmea_t_;
  foundation::Time last_check_t_;
  gnss::NmeaDecoder nmea_ex_decoder_;
  std::string nmea_save_file_, nmea_save_file_parsed_;
  std::string last_warning_;
  std::string last_disreason_;
  foundation::SuperValue conf_;
};

foundation::Result<runtime::ObjectOwner> CreateNtripCltPlugFunc(runtime::CreateArgs args);

}  // namespace ntrip
