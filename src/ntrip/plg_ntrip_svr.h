#pragma once
// ProjNtripSvrPlug ("ntrip.ntripsvr"): uploads a stream to an outside caster as an NTRIP 1.0
// server. On every connect it sends "SOURCE <pass> /<mount point>" and waits for the caster's
// answer by the rule and wait every uploader shares (SourceReplyWait): "ICY 200 OK", "OK" or
// an HTTP 200 admits the upload; anything else is a refusal, reported with its text and retried
// after a back-off that doubles up to a minute. Blocks from the input link (or the data entry)
// are written only while an admitted connection stands.
//
// Threading: configuration and release from the loader's task; TCP events on the client's
// strand; writes on DefaultWorkers ("<id>_tcp_send"); checks and restarts on the time wheel.
// Made by MakeOwner; release stops the TCP client and drops it.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/lists.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "net/tcp_client.h"
#include "ntrip/source_reply_wait.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/monitor.h"
#include "runtime/registry.h"
#include "runtime/timer_cron.h"

namespace ntrip {

class ProjNtripSvrPlug : public plugin::ProjBasePlugin,
                         public foundation::IReloadConf,
                         public foundation::IGetValue,
                         public runtime::IObjectNotify,
                         public plugin::IDispatchData,
                         public plugin::IHttpStatus,
                         public std::enable_shared_from_this<ProjNtripSvrPlug> {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.ntripsvr";
  static constexpr std::string_view kUserAgent = "TOLVA";
  static constexpr std::int32_t kWarningMax = 2048;
  static constexpr std::chrono::seconds kCheckInterval{5};
  static constexpr std::chrono::seconds kConnFailWarnEvery{300};
  static constexpr std::chrono::seconds kRestartDelay{10};
  static constexpr std::chrono::seconds kRefusedBackoffFirst{2};
  static constexpr std::chrono::seconds kRefusedBackoffMax{60};

  ProjNtripSvrPlug();
  ~ProjNtripSvrPlug() override;

  // Always succeeds.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  // 1: whether the upload is started with a mount point.
  foundation::Var GetValue(int code, std::span<const foundation::Var> args) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;

  // Closes a standing connection with the reason.
  void RequestDisconnect(std::string_view reason);
  // Stops the TCP client now and starts it again after the restart delay (status type 2).
  void RequestRestart();

  // The request text sent on every connect.
  std::string PostHeader() const;
  std::string LastWarning() const;
  std::string LastDis() const;
  std::string ConnErr() const;
  std::int64_t ConnectFailCnt() const { return connect_fail_cnt_.load(); }
  std::int64_t ConnN() const { return conn_n_.load(); }
  std::int64_t RefusedCnt() const { return refused_cnt_.load(); }
  double CheckRecvTimeOutSecs() const;
  // Admitted by the caster on the standing connection.
  bool Admitted() const { return admitted_.load(); }
  std::vector<std::string> Warnings() const;
  // Tests shorten the period of the silence check; before the first configuration.
  void ConfigCheckInterval(std::chrono::milliseconds d) { check_interval_ = d; }
  // Tests shorten the waits (restart delay, refusal back-off and its cap).
  void ConfigWaits(std::chrono::milliseconds restart, std::chrono::milliseconds backoff_first,
                   std::chrono::milliseconds backoff_max);

 private:
  void OnConnected(net::TcpClt& c);
  void OnConnectFail(const foundation::Error& err);
  void OnDisconnected(net::TcpClt& c);
  void OnRecv(const net::TcpBlock& block);
  void OnVerdict(int verdict, const std::string& line);
  // Reports a refusal and retries after the back-off of the refusals in a row.
  void Refused(const std::string& first_line);
  // What the caster said with its quote of our request line masked: a caster may quote the line
  // it refuses, and the password in it is no text of the caster's to be shown.
  std::string WithoutOwnRequest(std::string text) const;
  // Stops the client now and starts it again after the delay unless something newer happened.
  // mark_ours: the close of a standing connection is ours, not the caster's.
  void StopAndStartAfter(std::chrono::milliseconds delay, bool mark_ours);
  void CheckSilence();
  void Warn(std::string text);
  void DoRelease();
  foundation::SuperValue StatusRecord() const;

  const std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_recv_, monitor_send_;
  std::chrono::milliseconds check_interval_{kCheckInterval};
  std::atomic<std::int64_t> conn_n_{0};
  std::atomic<std::int64_t> connect_fail_cnt_{0};
  std::atomic<std::int64_t> refused_cnt_{0};  // refusals in a row
  std::atomic<bool> admitted_{false};
  std::atomic<bool> self_close_{false};  // the next disconnect is one we asked for
  std::atomic<std::uint64_t> restart_gen_{0};
  foundation::SyncCycleList<foundation::Var> warninglst_;

  mutable std::mutex mu_;  // the members below
  bool made_ = false;
  std::shared_ptr<plugin::InnerEx> input_ex_;
  std::shared_ptr<net::TcpClt> tcpclt_;
  // Made with the client, before it starts; used on the client's strand.
  std::shared_ptr<SourceReplyWait> reply_wait_;
  std::shared_ptr<runtime::Timer> timer_;
  std::string taskkey_tcp_send_;
  std::string post_header_;
  std::string firstrecv_;
  std::string mountpoint_, addr_, pass_;
  foundation::SuperValue conf_;
  std::chrono::milliseconds check_recv_timeout_{0};
  foundation::Time dis_t_, last_conn_fail_push_t_;
  std::string last_dis_, conn_err_, lastwarning_;
  std::chrono::milliseconds restart_delay_{kRestartDelay};
  std::chrono::milliseconds backoff_first_{kRefusedBackoffFirst};
  std::chrono::milliseconds backoff_max_{kRefusedBackoffMax};
};

foundation::Result<runtime::ObjectOwner> CreateProjNtripSvrPlugFunc(runtime::CreateArgs args);

}  // namespace ntrip
