/*
 * Keeps one rover connection to a caster running as a plug-in and moves data both ways. ReloadConf
 * creates the client and timers, binds their events through weak pointers, applies the settings
 * and then opens or restarts the connection. Received blocks enter at OnRecv, may be rewritten by
 * the data-centre record and leave through the output link. Positions travel back to the caster
 * from a timer by way of PostNmea and SendNmea, or from another plug-in by way of OnNmeaInput. The
 * callbacks run on different threads, so shared state is copied or changed under mu_, and
 * DoRelease closes timers and client with mu_ free.
 */
#include "ntrip/plg_ntrip_clt.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "net/json_pages.h"
#include "ntrip/data_center.h"
#include "ntrip/ntrip_request.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace ntrip {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kConfChanged = "配置改变";
constexpr std::string_view kHttpDis = "HttpDo请求断线!";
// Takes the time first and the error second, for the status page; the log text below takes just
// the error, as the plug-in id is passed to the logger separately.
constexpr std::string_view kNmeaWriteWarn = "[%s]写入NMEA数据异常:%s";
constexpr std::string_view kNmeaWriteLog = "写入NMEA数据异常:%s";
// The success reply of an NTRIP 1.0 caster. OnRecv looks for it anywhere in the first block,
// because stream data may follow it in the same block.
constexpr std::string_view kIcyWord = "ICY 200 OK";

// A null block gives an empty string; otherwise the bytes are copied unchanged, so the text may
// hold unprintable ones.
std::string AsText(const net::TcpBlock& b) {
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// "hhmmss" of the current UTC time.
std::string UtcHms() {
  const foundation::Time t = foundation::Now().UTC();
  // Each part is padded to two digits to keep the fixed width: 07:05:09 gives "070509".
  return foundation::Sprintf("%02d%02d%02d", static_cast<std::int64_t>(t.Hour()),
                             static_cast<std::int64_t>(t.Minute()),
                             static_cast<std::int64_t>(t.Second()));
}

}  // namespace

// The receive counter is made here and the pointer is const, so callbacks use it without mu_ or a
// null check.
ProjNtripClient::ProjNtripClient()
    : monitor_recv_(std::make_shared<runtime::MonitorSpeedSizeRec>()) {}

// Only what the plug-in owns is stopped here: nothing process-wide is reached at exit.
ProjNtripClient::~ProjNtripClient() {
  // The weak pointers held by the callbacks have expired by now, so a late timer or client event
  // does nothing. After DoRelease the client pointer is already empty, while the timer pointers
  // are still set.
  std::shared_ptr<runtime::Timer> a, b;
  std::shared_ptr<NtripClient> c;
  {
    std::lock_guard lk(mu_);
    a = check_timer_;
    b = nmea_timer_;
    c = std::move(ntripclt_);
  }
  if (a) a->Close();
  if (b) b->Close();
  if (c) c->Close();
}

// Hands out a shared copy, so the caller's client stays alive even if DoRelease drops it
// meanwhile. Null before the first configuration and after release.
std::shared_ptr<NtripClient> ProjNtripClient::Client() const {
  std::lock_guard lk(mu_);
  return ntripclt_;
}

std::string ProjNtripClient::LastWarning() const {
  std::lock_guard lk(mu_);
  return last_warning_;
}

// The name with its placeholders filled in. Empty until SaveNmea first needs it, and again after a
// reload that changes the file setting or the connection.
std::string ProjNtripClient::NmeaSaveFile() const {
  std::lock_guard lk(mu_);
  return nmea_save_file_parsed_;
}

// Applies what the configuration names and keeps the rest: a missing or empty address, user, mount
// point or position leaves the old value. Client setters report whether they changed anything, and
// that alone decides between reconnecting and returning UnChangedErr. Outputs, status and position
// settings are applied in both cases.
foundation::Status ProjNtripClient::ReloadConf(const foundation::SuperValue& conf) {
  SetRealPlg(this);
  const std::string id = GetPlugID();
  // This object owns the timers and the client, so a strong pointer in their callbacks would form
  // a cycle and keep it alive for good. The object must already be held by a shared_ptr here.
  std::weak_ptr<ProjNtripClient> weak = weak_from_this();
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (!made_) {
      made_ = true;
      first = true;
      check_timer_ = runtime::NewTimer();
      check_timer_->Name = id;
      check_timer_->OnTimer = [weak](std::any&) {
        if (auto s = weak.lock()) s->CheckSilence();
      };
    }
  }
  // The period is read at this first configuration and not again, whereas the silence limit is
  // read at each check.
  if (first) (void)check_timer_->ConfigInterval(check_interval_, 0);

  // On the first call this link is set up before the client exists; a sentence arriving that early
  // is recorded as the last position but not sent.
  if (const foundation::SuperValue in = conf.ValueByName("nmea-input"); in.IsObject()) {
    nmea_ex_.LogTypeStr = id;
    (void)nmea_ex_.ReloadConf(in, [weak](const std::any&, const std::string&, const std::any&,
                                         const std::any& data, const std::any&, bool&) {
      if (auto s = weak.lock()) return s->OnNmeaInput(data);
      return true;
    });
  }

  std::shared_ptr<NtripClient> c;
  {
    std::lock_guard lk(mu_);
    if (!ntripclt_) {
      ntripclt_ = NtripClient::NewNtripClient();
      ntripclt_->SetOnRecvBuffer([weak](NtripClient& cl, const net::TcpBlock& b) {
        if (auto s = weak.lock()) s->OnRecv(cl, b);
      });
      ntripclt_->SetOnConnected([weak](NtripClient& cl) {
        if (auto s = weak.lock()) s->OnConnected(cl);
      });
      ntripclt_->SetOnDisconnected([weak](NtripClient& cl) {
        if (auto s = weak.lock()) s->OnDisconnected(cl);
      });
    }
    c = ntripclt_;
  }

  bool changed = false;
  // Not counted as a change: a new user agent alone does not restart a running connection.
  if (const std::string ua = conf.StringByName("user-agent", ""); !ua.empty()) c->SetUserAgent(ua);
  if (const foundation::SuperValue dc = conf.ValueByName("ntripsvrPojo"); dc.IsObject()) {
    (void)dc_link_.ReloadConf(dc);
  }
  if (const foundation::SuperValue in = conf.ValueByName("nmea-input"); in.IsObject()) {
    // The key must be present to have an effect. An empty value then turns saving off, since
    // SaveNmea returns when no file is set.
    if (in.Exists("savefile")) {
      std::lock_guard lk(mu_);
      if (const std::string f = in.StringByName("savefile", ""); f != nmea_save_file_) {
        nmea_save_file_ = f;
        nmea_save_file_parsed_.clear();
      }
    }
  }
  std::string new_nmea;
  // Applied before the single keys below, which therefore win: with mount point A in the string
  // and "mountpoint" set to B, the client ends with B. A string without an address is ignored as a
  // whole, its position included.
  if (conf.Exists("connstring")) {
    const NtripCltConnParts p = ParseNtripClientConnectString(conf.StringByName("connstring", ""));
    if (!p.addr.empty()) {
      // The |= form runs each setter; a short-circuiting || would skip the user and the mount
      // point once the address had changed.
      changed |= c->SetRemoteAddress(p.addr);
      changed |= c->SetNtripClientUser(p.user, p.pass);
      changed |= c->SetRequestMountPoint(p.mountpoint);
      std::lock_guard lk(mu_);
      addr_ = p.addr;
      user_ = p.user;
      pass_ = p.pass;
      mp_ = p.mountpoint;
      if (!p.nmea.empty()) new_nmea = p.nmea;
    }
  }
  if (const std::string a = conf.StringByName("remoteaddr", ""); !a.empty()) {
    changed |= c->SetRemoteAddress(a);
    std::lock_guard lk(mu_);
    addr_ = a;
  }
  if (const std::string u = conf.StringByName("user", ""); !u.empty()) {
    // User and password are replaced as a pair, so a user given without "pass" clears the password
    // taken from the connection string.
    const std::string pw = conf.StringByName("pass", "");
    changed |= c->SetNtripClientUser(u, pw);
    std::lock_guard lk(mu_);
    user_ = u;
    pass_ = pw;
  }
  if (const std::string m = conf.StringByName("mountpoint", ""); !m.empty()) {
    changed |= c->SetRequestMountPoint(m);
    std::lock_guard lk(mu_);
    mp_ = m;
  }
  if (const std::string n = conf.StringByName("nmea", ""); !n.empty()) new_nmea = n;
  // With no new text the stored one stays and the position task goes on sending it.
  if (!new_nmea.empty()) {
    {
      std::lock_guard lk(mu_);
      nmea_ = new_nmea;
    }
    ScheduleNmeaTask();
  }

  // The outputs are in place before the connection opens: the caster's reply, the first
  // block of the stream, may come in before this call returns.
  if (auto st = ReloadOutputConf(conf.ValueByName("output")); !st) return st;
  foundation::SuperValue so = conf.ValueByName("status-o");
  // Two spellings are accepted; "status-o" wins when both are present.
  if (so.IsNil()) so = conf.ValueByName("status_o");
  if (!so.IsNil()) {
    (void)ReloadStatusOConf(
        so,
        [weak] {
          auto s = weak.lock();
          if (!s) return;
          auto out = s->StatusOutputEx();
          if (!out) return;
          auto cl = s->Client();
          out->SendStatusFunc([&](foundation::SuperValue& r) {
            r.SetKeyInt("recvbytes", s->monitor_recv_->CurrSize.load());
            r.SetKeyInt("conn_n", s->conn_n_.load());
            r.SetKeyString("plugid", s->GetPlugID());
            r.SetKeyInt("connected", cl && cl->IsActive() ? 1 : 0);
          });
        },
        nullptr, nullptr);
  }
  foundation::Status result;
  if (changed) {
    {
      std::lock_guard lk(mu_);
      // The file name may contain the user, port and mount point, so it has to be built again
      // after a connection change.
      nmea_save_file_parsed_.clear();
    }
    // A live connection is ended with a stated reason so that it does not go on with the old
    // settings; an idle client is simply opened.
    if (c->IsActive()) {
      c->Reload();
      c->RequestDisconnect(kConfChanged);
    } else {
      c->Open();
    }
  } else {
    result = foundation::Fail(runtime::UnChangedErr());
  }
  {
    std::lock_guard lk(mu_);
    conf_ = conf;
  }
  return result;
}

// The flag goes from 0 to 1 once and is not reset, so a plug-in makes one position timer however
// often it is configured. Later texts need no new timer because SendNmea reads nmea_ afresh on
// each run.
void ProjNtripClient::ScheduleNmeaTask() {
  int expect = 0;
  if (!nmea_task_flag_.compare_exchange_strong(expect, 1)) return;
  std::weak_ptr<ProjNtripClient> weak = weak_from_this();
  auto t = runtime::NewTimer();
  t->Name = GetPlugID() + "_nmea_task";
  // The tick just queues the work, which keeps encoding and sending off the timer's thread.
  t->OnTimer = [weak](std::any&) {
    auto s = weak.lock();
    if (!s || s->IsRelease()) return;
    s->PostNmea();
  };
  {
    std::lock_guard lk(mu_);
    nmea_timer_ = t;
  }
  (void)t->ConfigInterval(nmea_interval_, 0);
}

// Shared by the timer and by OnRecv after the caster's reply. The queued task holds a weak
// pointer, so it does not prolong the plug-in's life and does nothing if it runs too late.
void ProjNtripClient::PostNmea() {
  std::weak_ptr<ProjNtripClient> weak = weak_from_this();
  (void)runtime::DefaultWorkers().PostTaskFunc(GetPlugID() + "_post_nmea", [weak] {
    if (auto s = weak.lock()) s->SendNmea();
  });
}

// Copies the text and client under mu_ and works on the copies. Without a text or an active
// connection it returns before touching lastnmea_, which thus keeps the last position handed over.
void ProjNtripClient::SendNmea() {
  std::string text;
  std::shared_ptr<NtripClient> c;
  {
    std::lock_guard lk(mu_);
    text = nmea_;
    c = ntripclt_;
  }
  if (text.empty() || !c || !c->IsActive()) return;
  gnss::NMEA gga;
  std::string out;
  if (gga.ParseText(text) != 0) {
    // A text that is no sentence goes out exactly as configured.
    out = text;
  } else {
    // The configured time is replaced with the current one: a sentence stored with 010203 goes out
    // at 08:15:30 UTC with 081530. Raw text in the branch above gets no line end added and must
    // bring its own.
    gga.UTCStr = UtcHms();
    out = gga.Encode() + "\r\n\r\n";
  }
  // Recorded before it goes: once the caster has it, it is the last one sent.
  {
    std::lock_guard lk(mu_);
    lastnmea_ = out;
    // Set once per connection, since OnConnected resets it to zero. Sentences forwarded by
    // OnNmeaInput do not set it.
    if (first_nmea_t_.IsZero()) first_nmea_t_ = foundation::Now();
  }
  c->PostBuffer(net::MakeTcpBlock(out));
}

// Accepts a plugin::ByteBlock and ignores other types, null blocks and anything arriving after
// release. Valid sentences are collected under mu_ and handled after it is dropped, because the
// loop and SaveNmea lock the same non-recursive mutex again.
bool ProjNtripClient::OnNmeaInput(const std::any& data) {
  if (IsRelease()) return true;
  const auto* block = std::any_cast<plugin::ByteBlock>(&data);
  if (block == nullptr || !*block) return true;
  std::vector<std::string> sentences;
  {
    std::lock_guard lk(mu_);
    nmea_ex_decoder_.OnNmea = [&sentences](gnss::NmeaDecoder& d, std::string_view s) {
      // Passing either of the two checks is enough.
      if (d.CheckValid2() || d.CheckValid()) sentences.emplace_back(s);
    };
    nmea_ex_decoder_.InputBuf(**block);
    // The handler refers to the local vector, so it must not stay in the member decoder after this
    // call.
    nmea_ex_decoder_.OnNmea = nullptr;
  }
  auto c = Client();
  for (std::string& s : sentences) {
    s += "\r\n";
    {
      std::lock_guard lk(mu_);
      lastnmea_ = s;
    }
    // Without a client the sentence is still recorded and saved to the file.
    if (c) c->PostBuffer(net::MakeTcpBlock(s));
    SaveNmea(s);
  }
  return true;
}

// Builds the file name at the first sentence and reuses it until ReloadConf clears it. The disk
// work runs outside mu_, so a slow disk does not block the status page or other users of the lock.
void ProjNtripClient::SaveNmea(const std::string& sentence) {
  std::string file;
  {
    std::lock_guard lk(mu_);
    if (nmea_save_file_.empty()) return;
    if (nmea_save_file_parsed_.empty()) {
      std::string port;
      // The port is taken when the address has exactly one colon: "caster:2101" finds it at 6 and
      // gives "2101". With no colon, or with several, the port placeholder is filled with nothing.
      if (const auto c1 = addr_.find(':');
          c1 != std::string::npos && addr_.find(':', c1 + 1) == std::string::npos) {
        port = addr_.substr(c1 + 1);
      }
      nmea_save_file_parsed_ =
          plugin::FillMadeText(plugin::ReplacePlaceholderForFileName(nmea_save_file_),
                               {{"#cors_user#", user_}, {"#cors_port#", port}, {"#cors_mp#", mp_}});
    }
    file = nmea_save_file_parsed_;
  }
  std::string err;
  // The append is tried after the path has been created, so err holds the first failure. A later
  // success does not clear the previous last_warning_.
  if (auto st = foundation::ForceCreateFilePath(file); !st) {
    err = st.error().Text();
  } else if (auto r = foundation::AppendFile(file, sentence); !r.ok()) {
    err = r.status.error().Text();
  }
  if (err.empty()) return;
  // The error names the file, whose name may hold a secret filled into it.
  err = foundation::MaskConfiguredText(err);
  {
    std::lock_guard lk(mu_);
    last_warning_ = foundation::Sprintf(kNmeaWriteWarn, foundation::NowString(), err);
  }
  runtime::Log()->WarnTypef(GetPlugID(), kNmeaWriteLog, err);
}

// Resets what is counted per connection: the first position time and the first-block mark used by
// OnRecv. Pojo() may search for the data-centre record here, while the other events use the one
// already held.
void ProjNtripClient::OnConnected(NtripClient& c) {
  {
    std::lock_guard lk(mu_);
    first_nmea_t_ = foundation::Time();
  }
  first_pending_.store(true);
  if (auto rec = dc_link_.Pojo()) {
    // The pointer in the sender addresses the client but shares ownership of the plug-in: holding
    // it keeps the plug-in alive, not the client.
    rec->NotifyConnect(
        DCSender{std::shared_ptr<const void>(shared_from_this(), &c), {}, c.String()});
  }
  conn_n_.fetch_add(1);
}

void ProjNtripClient::OnDisconnected(NtripClient& c) {
  const std::string reason = c.LastDisreason();
  {
    std::lock_guard lk(mu_);
    last_disreason_ = reason;
  }
  if (auto rec = dc_link_.Held()) {
    rec->NotifyDisonnect(
        DCSender{std::shared_ptr<const void>(shared_from_this(), &c), {}, c.String()}, reason);
  }
}

// The received size is counted before the record sees the block, so blocks the record drops still
// count.
void ProjNtripClient::OnRecv(NtripClient& c, const net::TcpBlock& block) {
  if (IsRelease() || !block) return;
  monitor_recv_->Delta(static_cast<std::int64_t>(block->size()));
  // The exchange lets exactly one block after each connect through as the caster's reply.
  if (first_pending_.exchange(false)) {
    const std::string text = AsText(block);
    if (auto out = StatusOutputEx()) {
      out->SendStatusFunc([&](foundation::SuperValue& r) {
        r.SetKeyString("shake", text);
        r.SetKeyString("plugid", GetPlugID());
      });
    }
    // Sends a position at once instead of waiting for the next tick, up to 10 s away by default.
    if (text.find(kIcyWord) != std::string::npos) PostNmea();
  }
  plugin::ByteBlock out = block;
  // The record may change the bytes, and an empty result drops the block. With no record held, the
  // received block is passed on as it is.
  if (auto rec = dc_link_.Held()) {
    auto bytes = rec->OnRecvBuf(
        DCSender{std::shared_ptr<const void>(shared_from_this(), &c), {}, c.String()}, *block);
    if (bytes.empty()) return;
    out = plugin::MakeByteBlock(std::move(bytes));
  }
  auto ex = OutputEx();
  if (ex && !ex->IsReleased()) ex->OutputBufferEx(out, std::any(), std::any());
}

void ProjNtripClient::CheckSilence() {
  auto c = Client();
  {
    std::lock_guard lk(mu_);
    // Noted even without a client, so the status page shows that the timer is running.
    last_check_t_ = foundation::Now();
  }
  // With a 20 s period and a 30 s limit, a silence of 29 s passes one check and is caught by the
  // next at 49 s.
  if (c && !IsRelease()) c->CheckKickOut(silence_secs_);
}

// Unknown codes give an empty value and the arguments are ignored. Code 2 calls the client with
// mu_ held, so that call must not come back into a method that locks mu_.
foundation::Var ProjNtripClient::GetValue(int code, std::span<const foundation::Var>) {
  std::lock_guard lk(mu_);
  switch (code) {
    case 0:
      return foundation::Var(lastnmea_);
    case 1:
      return foundation::Var(first_nmea_t_);
    case 2:
      return foundation::Var(ntripclt_ ? ntripclt_->LastFirstRecv() : std::string());
    case 3:
      return foundation::Var(conn_n_.load());
    default:
      return {};
  }
}

plugin::HttpAnswer ProjNtripClient::OnHttpDo(plugin::PlgHttpRec& rec) {
  // Action 1 asks for a disconnect and keeps the client object; a missing or different action does
  // nothing.
  if (rec.QryAsInt("action", 0) == 1) {
    if (auto c = Client()) c->RequestDisconnect(kHttpDis);
  }
  return {};
}

// Takes the client pointer once, so the whole page describes the same client even if a release
// runs meanwhile. Client calls are made outside mu_, and a missing client shows as "stop".
plugin::HttpAnswer ProjNtripClient::OnHttpStatus(plugin::PlgHttpRec& rec) {
  auto c = Client();
  foundation::SuperValue page = foundation::NewSVObject();
  page.SetKeyString("plugid", GetPlugID());
  page.SetKeyString("uuid", "");
  page.SetKeyString("recv-size", monitor_recv_->SpeedSize());
  page.SetKeyString("recv-io", monitor_recv_->SpeedIO());
  page.SetKeyString("conn-status", c ? c->StatusString() : "stop");
  page.SetKeyInt("conn-n", conn_n_.load());
  page.SetKeyString("connstring", c ? c->String() : "");
  {
    std::lock_guard lk(mu_);
    page.SetKeyString("lastnmea", lastnmea_);
    page.SetKeyString("lastdis", last_disreason_);
    page.SetKeyString("checkTimer",
                      foundation::Sprintf("[%s], interval:%.0f s",
                                          foundation::DateTimeStringForShortShow(last_check_t_),
                                          std::chrono::duration<double>(check_interval_).count()));
    page.SetKeyString("lastwarning", last_warning_);
  }
  page.SetKeyString("firstRecv", c ? foundation::Sprintf(
                                         "[%s]%s", foundation::DateTimeString2(c->LastFirstRecvT()),
                                         c->LastFirstRecv())
                                   : "");
  page.SetKeyString("postheader", c ? c->ShownPostHeader() : "");
  auto out = OutputEx();
  page.SetKeyString("output-status", out ? out->StatusString() : "");
  net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
  return {};
}

// Release and configuration are acted on; other operations succeed without effect.
runtime::NotifyResult ProjNtripClient::OnObjectNotify(const std::any&, int op,
                                                      const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    DoRelease();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  // The pointer form of any_cast gives null for a wrong type instead of throwing, which becomes
  // the error below.
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  // UnChangedErr is passed on like a real failure, so the sender has to tell the two apart.
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

foundation::Status ProjNtripClient::Close() {
  DoRelease();
  return {};
}

// Reached from both the release notice and Close. Release comes first so that callbacks testing
// IsRelease stop working while the parts are closed; the client is moved out, so a second call
// finds none.
void ProjNtripClient::DoRelease() {
  Release();
  std::shared_ptr<runtime::Timer> check, nmea;
  std::shared_ptr<NtripClient> c;
  {
    std::lock_guard lk(mu_);
    check = check_timer_;
    nmea = nmea_timer_;
    c = std::move(ntripclt_);
  }
  // Closed with mu_ free, because OnDisconnected and CheckSilence lock it themselves.
  if (check) check->Close();
  if (nmea) nmea->Close();
  nmea_ex_.innerProcessPre();
  nmea_ex_.Release();
  if (c) c->Close();
}

foundation::Result<runtime::ObjectOwner> CreateNtripCltPlugFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjNtripClient>(args);
}

}  // namespace ntrip
