/*
 * Sits between rovers and a caster, reading each request for its user name and recording or
 * rebuilding the caster's stream by that name. ReloadConf stores the settings under mu_, makes the
 * relay once through MakeRelay and starts it when a front end is first named. The relay then
 * drives everything through its hooks: OnFrontendRecv creates the session in rec.Tag and fills its
 * user, OnBackendRecv and OnConvert look that session up, and OnEnd drops it. Converted frames
 * travel from convertBuf to OnFrame, which gathers them in the session's convertBB. Hooks work on
 * copies of the settings, so a reload takes effect at their next call.
 */
#include "ntrip/proxy_tcp_ntrip.h"

#include <string>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "foundation/secret_mask.h"
#include "ntrip/proxy_common.h"
#include "plugin/plug_creator.h"
#include "rtcm/msm_raw_codec.h"
#include "rtcm/station.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace ntrip {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kToCaster = "[%s]->[%s]:%s";
constexpr std::string_view kFromCaster = "[%s]<-[%s]:%s";
constexpr std::string_view kListenOk = "[%s]侦听成功!";
constexpr std::string_view kStreamError = "差分数据异常:%s";
constexpr std::string_view kMsmError = "解码出现异常:%s";

// A view into the block, with no copy: it holds only while the block lives, and the block must not
// be null.
std::string_view AsText(const net::TcpBlock& block) {
  return {reinterpret_cast<const char*>(block->data()), block->size()};
}

// The host part of "host:port".
std::string HostOf(const std::string& addr) { return addr.substr(0, addr.find(':')); }

// The MSM4 ids of GPS, GLONASS, Galileo and BeiDou in that order. An MSM4 of another system, such
// as 1114 for QZSS, is not listed, so OnFrame drops it.
bool IsMsm4(std::uint16_t id) { return id == 1074 || id == 1084 || id == 1094 || id == 1124; }

}  // namespace

ProjProxyTcpNtripPlugin::ProjProxyTcpNtripPlugin() : runner_(std::make_unique<net::IoRunner>(2)) {}

// Only what the plug-in owns is stopped here: nothing process-wide is reached at exit. Made by
// its creator, the plug-in is never destroyed on its runner's threads (see MakeOwner).
ProjProxyTcpNtripPlugin::~ProjProxyTcpNtripPlugin() {
  StopRelay();
  runner_->Stop();
}

// Once released, the relay never starts: its start and this are ordered by the lock, so a
// start that came first is ended by the Close below and a later one does not happen.
void ProjProxyTcpNtripPlugin::StopRelay() {
  std::shared_ptr<net::ProxyTcp> p;
  {
    // The pointer is copied out so that Close and EndSessions run without mu_, which is not
    // recursive and which the hooks take through Current. proxy_ stays set, so the destructor
    // calls both again after a release.
    std::lock_guard lk(mu_);
    released_ = true;
    p = proxy_;
  }
  if (!p) return;
  p->Close();
  p->EndSessions("");
}

// Returns a copy, so a hook works with one consistent set of values while ReloadConf may be
// changing set_ on another thread.
ProjProxyTcpNtripPlugin::Settings ProjProxyTcpNtripPlugin::Current() const {
  std::lock_guard lk(mu_);
  return set_;
}

foundation::Time ProjProxyTcpNtripPlugin::Now() const {
  Clock c;
  {
    // The clock is copied and then called unlocked, so a clock that calls back into the plug-in
    // does not deadlock on mu_.
    std::lock_guard lk(mu_);
    c = clock_;
  }
  return c ? c() : foundation::Now();
}

void ProjProxyTcpNtripPlugin::ConfigClock(Clock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

std::string ProjProxyTcpNtripPlugin::ListenAddr() const {
  std::lock_guard lk(mu_);
  return proxy_ ? proxy_->ListenAddr() : std::string();
}

int ProjProxyTcpNtripPlugin::Online() const {
  std::lock_guard lk(mu_);
  return proxy_ ? proxy_->OnlineCnt.load() : 0;
}

// The caller holds mu_, since proxy_ is written here. The relay is owned by the plug-in, so its
// hooks keep only a weak pointer: a shared one would form a cycle and neither would be freed. The
// plug-in must already be held by a shared_ptr, or the weak pointer is empty and the hooks do
// nothing.
void ProjProxyTcpNtripPlugin::MakeRelay() {
  auto p = net::ProxyTcp::NewProxyTcp(runner_->io());
  std::weak_ptr<ProjProxyTcpNtripPlugin> weak = weak_from_this();
  p->OnListenSucc = [weak] {
    auto s = weak.lock();
    if (!s || s->Current().logflag != 1) return;
    std::shared_ptr<net::ProxyTcp> relay;
    {
      // The relay is fetched from the plug-in rather than captured, as a hook holding its own
      // relay would keep it alive.
      std::lock_guard lk(s->mu_);
      relay = s->proxy_;
    }
    if (relay) runtime::Log()->InfoTypef(s->PlugId(), kListenOk, relay->GetFrontendAddr());
  };
  p->OnFrontendRecv = [weak](net::ProxyTcpRec& rec, const net::TcpBlock& b) {
    if (auto s = weak.lock()) s->OnFrontendRecv(rec, b);
  };
  p->OnBackendRecv = [weak](net::ProxyTcpRec& rec, const net::TcpBlock& b) {
    if (auto s = weak.lock()) s->OnBackendRecv(rec, b);
  };
  p->OnBackendRecvBufConvert = [weak](net::ProxyTcpRec& rec, const net::TcpBlock& b) {
    auto s = weak.lock();
    // With the plug-in gone, the caster's block goes on unchanged.
    return s ? s->OnConvert(rec, b) : b;
  };
  p->OnDisconnected = [weak](net::ProxyTcpRec& rec) {
    if (auto s = weak.lock()) s->OnEnd(rec);
  };
  proxy_ = std::move(p);
}

foundation::Status ProjProxyTcpNtripPlugin::ReloadConf(const foundation::SuperValue& conf) {
  {
    std::lock_guard lk(mu_);
    if (!proxy_) MakeRelay();
    // A key that is present but empty does overwrite: users_convert set to "" ends conversion,
    // because an empty list selects nobody.
    const auto text = [&](std::string_view key, std::string& out) {
      if (!conf.ValueByName(key).IsNil()) out = conf.StringByName(key, "");
    };
    text("msg1033-ReceiverTypeDescriptor", set_.rtd);
    text("msg1033-ReceiverFirmwareVersion", set_.rfv);
    text("msg1033-ReceiverSerialNumber", set_.rsn);
    text("trace_users", set_.trace_users);
    text("users_convert", set_.users_convert);
    text("backend_save_fmt", set_.backend_save_fmt);
    if (!conf.ValueByName("logflag").IsNil()) {
      set_.logflag = static_cast<int>(conf.AsInt64("logflag", 0));
    }
    if (!conf.ValueByName("backend").IsNil()) {
      (void)proxy_->SetBackendAddr(conf.StringByName("backend", ""));
    }
    // A running relay keeps listening where it listens.
    if (const std::string fe = conf.StringByName("frontend", "");
        !fe.empty() && !opened_ && !released_) {
      (void)proxy_->SetFrontendAddr(fe);
      opened_ = true;
      // Under the lock, so a release that comes first wins (see StopRelay); the loop runs on
      // the relay's strand, so nothing here waits for it.
      proxy_->Start();
    }
  }
  // mu_ is released by now. The status callback takes it through Online, so running that callback
  // under the lock would deadlock.
  std::weak_ptr<ProjProxyTcpNtripPlugin> weak = weak_from_this();
  (void)ReloadStatusOConf(
      conf,
      [weak] {
        auto s = weak.lock();
        if (!s) return;
        s->SendStatusFunc([&](foundation::SuperValue& r) {
          r.SetKeyString("plugid", s->PlugId());
          r.SetKeyString("uuid", "");
          r.SetKeyInt("online", s->Online());
        });
      },
      nullptr, nullptr);
  return {};
}

runtime::NotifyResult ProjProxyTcpNtripPlugin::OnObjectNotify(const std::any&, int op,
                                                              const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    DoRelease();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  // The any must hold a SuperValue itself. Another type, even a pointer to one, gives null here
  // and the notification fails with kBadConf.
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  (void)ReloadConf(*sv);
  return runtime::NotifyValue{};
}

// Release frees the front-end address for a replacement and ends the relayed connections,
// which would otherwise keep streaming under a plug-in that is gone.
void ProjProxyTcpNtripPlugin::DoRelease() {
  SetReleaseFlag(1);
  StopRelay();
}

std::shared_ptr<ProjProxyTcpNtripSession> ProjProxyTcpNtripPlugin::SessionOf(net::ProxyTcpRec& rec,
                                                                             bool make) {
  // The cast gives null for an empty tag or one of another type. The caller gets its own
  // shared_ptr, so the session outlives a reset of the tag during the call. Only the rover's side
  // passes make, so caster bytes that come before the rover's first block are neither recorded nor
  // converted.
  if (auto* s = std::any_cast<std::shared_ptr<ProjProxyTcpNtripSession>>(&rec.Tag)) return *s;
  if (!make) return nullptr;
  auto s = std::make_shared<ProjProxyTcpNtripSession>(foundation::NewObjectDNA());
  rec.Tag = s;
  return s;
}

void ProjProxyTcpNtripPlugin::OnFrontendRecv(net::ProxyTcpRec& rec, const net::TcpBlock& block) {
  if (!block) return;
  auto s = SessionOf(rec, true);
  // The request may arrive in pieces, so the parser keeps its state between blocks. Bytes after
  // the end of the header are not parsed, and once flag leaves 0 no later block is either.
  if (s->flag == 0) {
    for (std::uint8_t b : *block) {
      const int r = s->requestParser.InputBuffer(b);
      if (r == NtripRequest::kRefused) {
        s->flag = -1;
        break;
      }
      if (r != NtripRequest::kHeaderDone) continue;
      // After a refused or undecodable header, or one without credentials, usr stays empty, and
      // then only the list "*" selects this connection.
      if (s->requestParser.DecodeHeader() == 0) {
        s->flag = -1;
      } else {
        s->flag = 1;
        if (auto cred = s->requestParser.DecodeNtripClientAuthInfo()) {
          s->usr = cred->user;
          s->pass = cred->pass;
        }
      }
      break;
    }
  }
  if (Current().logflag == 1) {
    // The rover's Authorization line is masked: the log must not carry its credential.
    runtime::Log()->InfoTypef(PlugId(), kToCaster, rec.Frontend_conn->RemoteAddr(),
                              rec.Backend_conn->RemoteAddr(),
                              foundation::MaskedHex(AsText(block), 0, block->size()));
  }
}

void ProjProxyTcpNtripPlugin::OnBackendRecv(net::ProxyTcpRec& rec, const net::TcpBlock& block) {
  if (!block) return;
  auto s = SessionOf(rec, false);
  const Settings set = Current();
  if (s && UserListSelects(set.trace_users, s->usr, true)) {
    // The name is fixed when the first block is recorded; a later backend_save_fmt reaches new
    // connections only. With "$user$_$id$", user "a/b" and dna 42, the steps give "a_b_$id$" and
    // then "a_b_42".
    if (!s->backsaveplug) {
      std::string name = ReplaceEvery(set.backend_save_fmt, "$user$", SafeFileNamePart(s->usr));
      name = ReplaceEvery(std::move(name), "$ip$",
                          SafeFileNamePart(HostOf(rec.Frontend_conn->RemoteAddr())));
      name = ReplaceEvery(std::move(name), "$id$", std::to_string(s->dna));
      s->backsaveplug = rtcm::NewProjGNSSRTCMRawFilePlug(std::move(name));
    }
    s->backsaveplug->ASyncProcessBuffer(block);
  }
  if (set.logflag == 1) {
    runtime::Log()->InfoTypef(PlugId(), kFromCaster, rec.Frontend_conn->RemoteAddr(),
                              rec.Backend_conn->RemoteAddr(),
                              foundation::MaskedHex(AsText(block), 0, block->size()));
  }
}

net::TcpBlock ProjProxyTcpNtripPlugin::OnConvert(net::ProxyTcpRec& rec,
                                                 const net::TcpBlock& block) {
  auto s = SessionOf(rec, false);
  if (!s || !block || !UserListSelects(Current().users_convert, s->usr, true)) return block;
  // The first block carries the caster's reply to the request: it passes as it is.
  net::TcpBlock out = s->sendBytes == 0 ? block : convertBuf(*s, block);
  // Counts only bytes that took this path. A 12-byte "ICY 200 OK" line with its CR LF makes it 12,
  // so the next block goes to convertBuf. A user added to users_convert in mid-stream still has
  // one block passed unchanged first.
  if (out) s->sendBytes += static_cast<std::int64_t>(out->size());
  return out;
}

net::TcpBlock ProjProxyTcpNtripPlugin::convertBuf(ProjProxyTcpNtripSession& s,
                                                  const net::TcpBlock& block) {
  if (!s.rtcmRawBuf) {
    s.rtcmRawBuf = rtcm::NewRtcm32RawBuf(s.usr);
    // Captures the id by value, since this handler stays in the session's buffer after the call.
    s.rtcmRawBuf->OnErr = [id = PlugId()](int, const foundation::Error& e) {
      runtime::Log()->WarnTypef(id, kStreamError, e.Text());
      return true;
    };
  }
  // This handler holds a bare this and a reference to the session, so it is set for this one call
  // and cleared right after.
  s.rtcmRawBuf->OnRtcmBuf = [this, &s](const rtcm::FrameBlock& f) { OnFrame(s, f); };
  s.rtcmRawBuf->InputBlockBuf(*block);
  s.rtcmRawBuf->OnRtcmBuf = nullptr;
  // Null when the block completed no frame, or only frames that OnFrame dropped.
  if (s.convertBB.Len() == 0) return nullptr;
  // The bytes are copied out before the builder is emptied, as the session uses it again for the
  // next block.
  const auto bytes = s.convertBB.Bytes();
  auto out = net::MakeTcpBlock(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  s.convertBB.Delete2End(0);
  return out;
}

void ProjProxyTcpNtripPlugin::OnFrame(ProjProxyTcpNtripSession& s, const rtcm::FrameBlock& f) {
  if (f.size() < 6) return;
  // The message id is the first 12 bits after the 3-byte frame header. Bytes 0x3E and 0xD0 give
  // 0x3E0 | 0xD = 0x3ED, which is 1005.
  const auto id = static_cast<std::uint16_t>((f[3] << 4) | (f[4] >> 4));
  // Strictly more than the interval since the last one passed (or none passed yet).
  const auto due = [&](const foundation::Time& last, const foundation::Time& now) {
    // With one passed at 10 s, another at exactly 15 s is dropped and one at 15.1 s passes.
    return last.IsZero() || now.Sub(last) > kStationInterval;
  };
  if (id == 1005) {
    const foundation::Time now = Now();
    if (!due(s.msg1005T, now)) return;
    rtcm::GnssStation sta;
    // 24 is the bit offset of the message behind the 3-byte header. A frame that fails to decode
    // leaves msg1005T alone, so the next good one need not wait.
    if (rtcm::DecodeRtcm1005V1(sta, f.Bytes(), 24) < 0) return;
    (void)rtcm::EncodeRtcm1005_ALL(sta, s.convertBB, s.convertBB.Len());
    s.msg1005T = now;
  } else if (id == 1033) {
    const foundation::Time now = Now();
    if (!due(s.msg1033T, now)) return;
    rtcm::Gnss1033Rec r;
    if (rtcm::DecodeRtcm1033(r, f.Bytes(), 24) < 0) return;
    const Settings set = Current();
    // Only "<NULL>" keeps the caster's text; an empty setting blanks the field.
    if (set.rtd != kKeepText) r.ReceiverTypeDescriptor = set.rtd;
    if (set.rsn != kKeepText) r.ReceiverSerialNumber = set.rsn;
    if (set.rfv != kKeepText) r.ReceiverFirmwareVersion = set.rfv;
    (void)rtcm::EncodeRtcm1033_ALL(r, s.convertBB, s.convertBB.Len());
    s.msg1033T = now;
  } else if (IsMsm4(id)) {
    // MSM4 has no interval. Each encoder appends at the builder's end, so frames keep their order
    // of arrival.
    rtcm::RtcmRawMsm4 m;
    if (auto st = m.DecodeMsm(f.Bytes()); !st) {
      runtime::Log()->WarnTypef(PlugId(), kMsmError, st.error().Text());
      return;
    }
    // The encoder writes the header's reserved bits as 0.
    (void)m.EncodeMsm(s.convertBB, s.convertBB.Len());
  }
}

void ProjProxyTcpNtripPlugin::OnEnd(net::ProxyTcpRec& rec) {
  // The session is copied out first, because resetting the tag may drop its last other owner. The
  // queued task holds the recorder itself, which therefore outlives the session.
  std::shared_ptr<ProjProxyTcpNtripSession> s;
  if (auto* p = std::any_cast<std::shared_ptr<ProjProxyTcpNtripSession>>(&rec.Tag)) s = *p;
  rec.Tag.reset();
  if (s && s->backsaveplug) {
    // Queued behind the blocks already handed to the recorder, so the file ends complete.
    (void)runtime::DefaultWorkers().PostTaskFunc(
        runtime::GroupKey(static_cast<const void*>(s->backsaveplug.get())),
        [rec_plug = s->backsaveplug] { rec_plug->CloseCurrentFile(); });
  }
}

foundation::Result<runtime::ObjectOwner> CreateProjProxyTcpNtripPluginFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjProxyTcpNtripPlugin>(args);
}

}  // namespace ntrip
