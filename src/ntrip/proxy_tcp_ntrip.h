#pragma once
// ProjProxyTcpNtripPlugin ("comm.proxy.tcp.ntrip"): a TCP relay between rovers and one NTRIP
// caster. The rover's request reaches the caster unchanged but is read on the way for the
// user name, by which the caster's stream may be recorded per connection ("trace_users") or
// rebuilt ("users_convert": after the caster's first block only 1005 and 1033, each at most
// once every 5 s, and re-encoded MSM4 of GPS, GLONASS, Galileo and BeiDou reach the rover).
//
// Threading: configuration and release from the loader's task; the hooks of one relayed
// connection run on its strand, one at a time; recording runs on the shared workers in each
// recorder's own group. Made by MakeOwner (the creator does so); the relay listens from
// the first configuration that names "frontend" until release.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "net/io_runner.h"
#include "net/tcp_proxy.h"
#include "ntrip/ntrip_request.h"
#include "plugin/proj_base_plugin.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "rtcm/rtcm_raw_file.h"
#include "runtime/registry.h"

namespace ntrip {

class ProjProxyTcpNtripPlugin;

// One relayed connection: the tag of the relay's session record. Used on that session's
// strand only.
struct ProjProxyTcpNtripSession {
  explicit ProjProxyTcpNtripSession(std::uint32_t dna_in) : dna(dna_in) {}

  const std::uint32_t dna;
  foundation::BytesBuilder convertBB;
  std::string usr, pass;
  int flag = 0;  // request state: 0 not complete, 1 decoded, -1 undecodable
  std::int64_t sendBytes = 0;
  std::shared_ptr<rtcm::ProjGNSSRTCMRawFilePlug> backsaveplug;
  NtripRequest requestParser{NtripRequest::kBufferSize};
  foundation::Time msg1033T, msg1005T;
  std::unique_ptr<rtcm::Rtcm3RawBuf> rtcmRawBuf;
};

class ProjProxyTcpNtripPlugin : public plugin::ProjBasePlugin,
                                public foundation::IReloadConf,
                                public runtime::IObjectNotify,
                                public std::enable_shared_from_this<ProjProxyTcpNtripPlugin> {
 public:
  static constexpr std::string_view kTypeKey = "comm.proxy.tcp.ntrip";
  // The 1033 text that keeps the caster's own.
  static constexpr std::string_view kKeepText = "<NULL>";
  // 1005 and 1033 pass to a converted rover only when more than this passed since the last.
  static constexpr std::chrono::seconds kStationInterval{5};
  using Clock = std::function<foundation::Time()>;

  ProjProxyTcpNtripPlugin();
  ~ProjProxyTcpNtripPlugin() override;

  // Keys that are absent leave their values; never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;

  // The relay's bound front-end address ("" while not listening).
  std::string ListenAddr() const;
  int Online() const;
  // Test seam for the 5-second rule (wall clock by default).
  void ConfigClock(Clock clock);

  // The conversion of one caster block for a converted rover: the re-encoded frames it
  // completes (a partial frame waits for the next block). Session strand only.
  net::TcpBlock convertBuf(ProjProxyTcpNtripSession& s, const net::TcpBlock& block);

 private:
  struct Settings {
    std::string trace_users;
    std::string backend_save_fmt;
    std::string users_convert;
    std::string rtd = std::string(kKeepText);  // receiver type descriptor
    std::string rsn = std::string(kKeepText);  // receiver serial number
    std::string rfv = std::string(kKeepText);  // receiver firmware version
    int logflag = 0;
  };
  Settings Current() const;
  foundation::Time Now() const;
  void MakeRelay();
  std::shared_ptr<ProjProxyTcpNtripSession> SessionOf(net::ProxyTcpRec& rec, bool make);
  void OnFrontendRecv(net::ProxyTcpRec& rec, const net::TcpBlock& block);
  void OnBackendRecv(net::ProxyTcpRec& rec, const net::TcpBlock& block);
  net::TcpBlock OnConvert(net::ProxyTcpRec& rec, const net::TcpBlock& block);
  void OnEnd(net::ProxyTcpRec& rec);
  void OnFrame(ProjProxyTcpNtripSession& s, const rtcm::FrameBlock& frame);
  void DoRelease();
  void StopRelay();

  std::unique_ptr<net::IoRunner> runner_;
  mutable std::mutex mu_;  // the members below
  Settings set_;
  Clock clock_;
  std::shared_ptr<net::ProxyTcp> proxy_;
  bool opened_ = false;
  bool released_ = false;
};

foundation::Result<runtime::ObjectOwner> CreateProjProxyTcpNtripPluginFunc(runtime::CreateArgs args);

}  // namespace ntrip
