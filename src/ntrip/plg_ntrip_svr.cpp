/*
 * Keeps one TCP client dialling a caster and passes input blocks on to it. ReloadConf builds the
 * client, timer and input link on its first run, then applies settings. OnConnected sends the
 * request, OnRecv feeds the answer to the shared reply wait, and OnVerdict either opens the gate
 * admitted_ or goes to Refused, which schedules a stop and a later start. DispatchData queues
 * blocks for a worker, which drops them while that gate is shut. The callbacks hold weak
 * references, and mu_ guards the settings and texts; it is let go before Stop, which waits for the
 * client's loop.
 */
#include "ntrip/plg_ntrip_svr.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/time_text.h"
#include "net/http_rec.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "net/json_pages.h"
#include "net/tcp_socket.h"
#include "ntrip/ntrip_request.h"
#include "plugin/plug_creator.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace ntrip {
namespace {

using foundation::Sprintf;

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kReleased = "插件已经被释放!";
constexpr std::string_view kConfChanged = "配置更改";
constexpr std::string_view kConfChangedWarn = "[%s]配置更改, 请求断线";
constexpr std::string_view kNoSource = "[%s]源节点配置为空,没有进行连接!";
// Filled with the current time, the connect number, the time of the last close, the seconds
// between that close and now, and its reason.
constexpr std::string_view kReconnected = "[%s][%d]连接服务器, 上次断线[%s][%.2f][%s]";
constexpr std::string_view kFirstConnect = "[%s]首次连接服务器";
constexpr std::string_view kConnectFail = "[%s][%d]连接服务器异常:%s";
constexpr std::string_view kSilentReason = "超时[%.2f (s)]未收到CASTER的任何数据, 请求断线";
constexpr std::string_view kSilentWarn = "[%s]超时(%.2f (s))未收到CASTER的任何数据, 请求断线";
constexpr std::string_view kRefused = "[%s]CASTER拒绝了上传请求:%s, %.1f秒后重试";
constexpr std::string_view kRefusedReason = "CASTER拒绝了上传请求:%s";
// Takes the place of the caster's text when the connection closed with no answer bytes to quote.
constexpr std::string_view kNoAnswer = "(连接在应答前关闭)";
constexpr std::string_view kIndexLink = "<div><a href=\"%s\">%s</a></div>";
constexpr std::string_view kMaskedRequest = "SOURCE *** /";

// With pass "pw" and mount point "MP1" the first line is "SOURCE pw /MP1", followed by the agent
// line and an empty line that ends the request. WithoutOwnRequest searches for the same "SOURCE
// <pass> /" beginning, so a change of this layout has to be made there and in kMaskedRequest too.
std::string BuildNtripSvrHeader(const std::string& pass, const std::string& mp) {
  return "SOURCE " + pass + " /" + mp + "\r\nUser-Agent:NTRIP " +
         std::string(ProjNtripSvrPlug::kUserAgent) + "\r\n\r\n";
}

std::string Now() { return foundation::NowString(); }

}  // namespace

ProjNtripSvrPlug::ProjNtripSvrPlug()
    : monitor_recv_(std::make_shared<runtime::MonitorSpeedSizeRec>()),
      monitor_send_(std::make_shared<runtime::MonitorSpeedSizeRec>()) {
  warninglst_.ConfigMaxSize(kWarningMax);
}

// Only what the plug-in owns is stopped here: nothing process-wide is reached at exit.
ProjNtripSvrPlug::~ProjNtripSvrPlug() {
  // The client is moved out under the lock but stopped after it: Stop waits for the client's loop,
  // and a callback in that loop may want mu_. After a regular release tcpclt_ is already null,
  // which leaves just the timer to close.
  std::shared_ptr<net::TcpClt> c;
  std::shared_ptr<runtime::Timer> t;
  {
    std::lock_guard lk(mu_);
    c = std::move(tcpclt_);
    t = timer_;
  }
  restart_gen_.fetch_add(1);
  if (t) t->Close();
  if (c) c->Stop();
}

// The waits are read when a restart is scheduled, so a restart timer already running keeps its old
// delay.
void ProjNtripSvrPlug::ConfigWaits(std::chrono::milliseconds restart,
                                   std::chrono::milliseconds backoff_first,
                                   std::chrono::milliseconds backoff_max) {
  std::lock_guard lk(mu_);
  restart_delay_ = restart;
  backoff_first_ = backoff_first;
  backoff_max_ = backoff_max;
}

// Holds the password in clear, unlike the caster texts that pass through WithoutOwnRequest. A copy
// is returned because a reload may replace the text at the same time.
std::string ProjNtripSvrPlug::PostHeader() const {
  std::lock_guard lk(mu_);
  return post_header_;
}
std::string ProjNtripSvrPlug::LastWarning() const {
  std::lock_guard lk(mu_);
  return lastwarning_;
}
std::string ProjNtripSvrPlug::LastDis() const {
  std::lock_guard lk(mu_);
  return last_dis_;
}
std::string ProjNtripSvrPlug::ConnErr() const {
  std::lock_guard lk(mu_);
  return conn_err_;
}
double ProjNtripSvrPlug::CheckRecvTimeOutSecs() const {
  std::lock_guard lk(mu_);
  return static_cast<double>(check_recv_timeout_.count()) / 1000.0;
}

std::vector<std::string> ProjNtripSvrPlug::Warnings() const {
  std::vector<std::string> out;
  warninglst_.RangeDesc([&](std::span<const foundation::Var> e) {
    if (!e.empty()) {
      if (const auto* s = e[0].If<std::string>()) out.push_back(*s);
    }
    return true;
  });
  return out;
}

void ProjNtripSvrPlug::Warn(std::string text) {
  // A warning quotes the caster's answer and the reason of a close, and the list is shown as
  // plain text one warning a line: kept as a log line keeps it.
  runtime::SealLogMessage(text);
  warninglst_.Push(foundation::Var(std::move(text)));
}

foundation::Status ProjNtripSvrPlug::ReloadConf(const foundation::SuperValue& conf) {
  // The client, timer and input link are owned by this object and keep their callbacks. A shared
  // pointer in those callbacks would form a cycle and the plug-in would not be destroyed; a weak
  // one turns a late event into a no-op.
  std::weak_ptr<ProjNtripSvrPlug> weak = weak_from_this();
  std::shared_ptr<net::TcpClt> c;
  std::shared_ptr<runtime::Timer> timer;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    // Runs once per object. Later reloads reuse the same client, timer and input link, so a
    // standing connection survives a reload that changes neither address, mount point nor
    // password.
    if (!made_) {
      made_ = true;
      first = true;
      input_ex_ = std::make_shared<plugin::InnerEx>();
      input_ex_->ConfigOwnerPlug(this);
      taskkey_tcp_send_ = PlugId() + "_tcp_send";
      timer_ = runtime::NewTimer();
      timer_->Name = PlugId();
      timer_->OnTimer = [weak](std::any&) {
        if (auto s = weak.lock()) s->CheckSilence();
      };
      // Made without an address; SetAddress supplies it below, before the first Start.
      tcpclt_ = net::TcpClt::NewTcpClt("");
      tcpclt_->AfterConnected = [weak](net::TcpClt& t) {
        if (auto s = weak.lock()) s->OnConnected(t);
      };
      tcpclt_->ConnectedFail = [weak](net::TcpClt&, const foundation::Error& e) {
        if (auto s = weak.lock()) s->OnConnectFail(e);
      };
      tcpclt_->AfterDisconnected = [weak](net::TcpClt& t) {
        if (auto s = weak.lock()) s->OnDisconnected(t);
      };
      tcpclt_->AfterRecvBuf = [weak](net::TcpClt&, const net::TcpBlock& b) {
        if (auto s = weak.lock()) s->OnRecv(b);
      };
      tcpclt_->SendMonitor = monitor_send_;
      reply_wait_ = SourceReplyWait::New(tcpclt_->Strand(),
                                         [weak](int verdict, const std::string& line, std::string) {
                                           if (auto s = weak.lock()) s->OnVerdict(verdict, line);
                                         });
    }
    c = tcpclt_;
    timer = timer_;
  }
  // Done after mu_ is released, since the timer's callback CheckSilence takes the same lock.
  if (first) {
    (void)timer->ConfigInterval(check_interval_, 0);
    const auto dna = static_cast<std::int64_t>(CheckDNA());
    // With DNA 7 the names are "plug_7_recv" for input blocks counted in DispatchData and "plug_7"
    // for bytes the client sends. DoRelease removes records by the same two patterns, so both
    // places have to change together.
    runtime::DefaultMonitorCenter().AddMonitorRec(Sprintf("plug_%d_recv", dna), monitor_recv_);
    runtime::DefaultMonitorCenter().AddMonitorRec(Sprintf("plug_%d", dna), monitor_send_);
  }

  bool changed = false;
  {
    std::lock_guard lk(mu_);
    // The single keys further down are read after the connect string and so win over it: a string
    // naming mount point "A" beside "mountpoint" = "B" ends with "B". A string that fails to parse
    // leaves the settings as they were.
    if (conf.Exists("connstring")) {
      if (auto p = ParseNtripSvrConnectString(conf.StringByName("connstring", ""))) {
        if (p->MountPoint != mountpoint_) changed = true, mountpoint_ = p->MountPoint;
        if (p->Pass != pass_) changed = true, pass_ = p->Pass;
        if (p->Addr != addr_) changed = true, addr_ = p->Addr;
        // A negative value leaves the timeout alone; zero is accepted and switches the silence
        // check off.
        if (p->TimeOutSecs >= 0) check_recv_timeout_ = std::chrono::seconds(p->TimeOutSecs);
      }
    }
    // An empty or absent key keeps the old value, so a reload cannot clear a mount point, address
    // or password this way.
    if (const std::string v = conf.StringByName("mountpoint", ""); !v.empty() && v != mountpoint_) {
      changed = true;
      mountpoint_ = v;
    }
    if (const std::string v = conf.StringByName("addr", ""); !v.empty() && v != addr_) {
      changed = true;
      addr_ = v;
    }
    if (const std::string v = conf.StringByName("pass", ""); !v.empty() && v != pass_) {
      changed = true;
      pass_ = v;
    }
    // Does not set changed: a new timeout takes effect at the next silence check without dropping
    // the connection.
    if (conf.Exists("checkRecvTimeOut")) {
      check_recv_timeout_ = std::chrono::seconds(conf.AsInt64("checkRecvTimeOut", 0));
    }
  }
  if (changed) {
    std::string mp;
    {
      std::lock_guard lk(mu_);
      (void)c->SetAddress(addr_);
      // Address and request text are replaced before the old connection is asked to close, so the
      // next connect finds the new values.
      post_header_ = BuildNtripSvrHeader(pass_, mountpoint_);
      mp = mountpoint_;
    }
    // A new caster or mount point starts without the back-off of refusals elsewhere.
    refused_cnt_.store(0);
    if (c->Active()) {
      // Set ahead of the request, because OnDisconnected runs on the client's strand and could
      // otherwise see the flag unset and count our own close as a refusal.
      if (c->Connected()) self_close_.store(true);
      c->RequestDisconnect(kConfChanged);
      std::lock_guard lk(mu_);
      lastwarning_ = Sprintf(kConfChangedWarn, Now());
    } else if (!mp.empty()) {
      c->Start();
    } else {
      std::lock_guard lk(mu_);
      lastwarning_ = Sprintf(kNoSource, Now());
    }
  }
  {
    std::lock_guard lk(mu_);
    conf_ = conf;
  }
  if (const foundation::SuperValue so = conf.ValueByName("status_o"); !so.IsNil()) {
    (void)ReloadStatusOConf(
        so,
        [weak] {
          auto s = weak.lock();
          if (!s) return;
          // StatusRecord takes mu_ and releases it on return, which LastWarning below relies on:
          // the mutex is not recursive.
          const foundation::SuperValue rec = s->StatusRecord();
          s->SendStatusFunc([&](foundation::SuperValue& r) {
            r.SetKeyString("plugid", s->PlugId());
            r.SetKeyString("uuid", "");
            r.SetKeyString("mp", rec.StringByName("mountpoint", ""));
            r.SetKeyInt("recv-speed", s->monitor_recv_->LastSpeedSize.load());
            r.SetKeyInt("send-speed", s->monitor_send_->LastSpeedSize.load());
            for (const char* k : {"recv-size", "recv-io", "send-size", "send-io"}) {
              r.SetKeyString(k, rec.StringByName(k, ""));
            }
            r.SetKeyInt("conn-n", s->conn_n_.load());
            r.SetKeyString("lastwarning", s->LastWarning());
            r.SetKeyBool("state", rec.AsBool("state", false));
          });
        },
        nullptr, nullptr);
  }
  // The link is copied out and configured without mu_, because a delivered block ends in
  // DispatchData, which takes that lock. Without an "input" key the present subscription stays as
  // it is.
  if (const foundation::SuperValue in = conf.ValueByName("input"); !in.IsNil()) {
    std::shared_ptr<plugin::InnerEx> ex;
    {
      std::lock_guard lk(mu_);
      ex = input_ex_;
    }
    (void)ex->ReloadConf(in);
    (void)ex->ReloadConfAndSubscribe(
        in, [weak](const std::any& sender, const std::string& topic, const std::any&,
                   const std::any& data, const std::any& tag, bool&) {
          if (auto s = weak.lock()) (void)s->DispatchData(topic, sender, data, tag);
          return true;
        });
  }
  return {};
}

void ProjNtripSvrPlug::OnConnected(net::TcpClt& c) {
  std::string req, warn;
  const std::int64_t n = conn_n_.fetch_add(1) + 1;
  // Both flags are cleared before the request goes out: a stale admitted_ would let queued blocks
  // through ahead of the caster's answer, and a stale self_close_ would hide a refusal on this
  // connection.
  admitted_.store(false);
  self_close_.store(false);
  // Begins before the write, so the answer to this request cannot arrive while no wait is open.
  reply_wait_->Begin();
  {
    std::lock_guard lk(mu_);
    firstrecv_.clear();
    req = post_header_;
    // A zero time means no connection has closed so far, hence the first-connect text.
    if (!dis_t_.IsZero()) {
      warn = Sprintf(kReconnected, Now(), n, foundation::DateTimeStringForShortShow(dis_t_),
                     foundation::SecondSub(dis_t_, foundation::Now()), last_dis_);
    } else {
      warn = Sprintf(kFirstConnect, Now());
    }
  }
  (void)c.Write(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
  Warn(std::move(warn));
}

// The latest error text is refreshed on each failure, but the warning list gets one at most every
// 300 s, so an unreachable caster does not push other warnings out. With a failure every 10 s, the
// one at 300 s is still held back because the test is strictly greater, and the one at 310 s is
// listed.
void ProjNtripSvrPlug::OnConnectFail(const foundation::Error& err) {
  const std::int64_t n = connect_fail_cnt_.fetch_add(1) + 1;
  std::string push;
  {
    std::lock_guard lk(mu_);
    conn_err_ = Sprintf(kConnectFail, Now(), n, err.Text());
    const foundation::Time now = foundation::Now();
    if (last_conn_fail_push_t_.IsZero() ||
        foundation::SecondSub(last_conn_fail_push_t_, now) > kConnFailWarnEvery.count()) {
      push = conn_err_;
      last_conn_fail_push_t_ = now;
    }
  }
  if (!push.empty()) Warn(std::move(push));
}

void ProjNtripSvrPlug::OnDisconnected(net::TcpClt& c) {
  // Read and cleared in one step, so the next connection does not inherit either flag. The
  // admitted state also shuts the gate for blocks still queued.
  const bool was_admitted = admitted_.exchange(false);
  const bool ours = self_close_.exchange(false);
  const std::string reply = reply_wait_->End().substr(0, kSourceReplyMax);
  {
    std::lock_guard lk(mu_);
    last_dis_ = c.DisReason();
    dis_t_ = foundation::Now();
  }
  // A caster that closes before answering refused the upload as well: it is retried after
  // the back-off, not dialled again at once. Closes of our own (a refusal handled on its
  // answer, a new configuration, a stop, the silence check) are not refusals.
  if (was_admitted || ours || IsRelease()) return;
  Refused(reply.empty() ? std::string(kNoAnswer) : WithoutOwnRequest(reply));
}

// Replaces every quote of our request beginning, so with pass "abc" the text "SOURCE abc /MP1"
// becomes "SOURCE *** /MP1". It takes mu_ itself, so callers must not hold it.
std::string ProjNtripSvrPlug::WithoutOwnRequest(std::string text) const {
  std::string line;
  {
    std::lock_guard lk(mu_);
    if (pass_.empty()) return text;
    line = "SOURCE " + pass_ + " /";
  }
  // The search resumes behind the inserted mask. Starting again from the same position would loop
  // forever if the password were itself "***", since the mask would then match.
  for (std::size_t at = text.find(line); at != std::string::npos;
       at = text.find(line, at + kMaskedRequest.size())) {
    text.replace(at, line.size(), kMaskedRequest);
  }
  return text;
}

void ProjNtripSvrPlug::Refused(const std::string& line) {
  const std::int64_t n = refused_cnt_.fetch_add(1) + 1;
  std::chrono::milliseconds wait;
  {
    std::lock_guard lk(mu_);
    wait = backoff_first_;
    // With the default 2 s and 60 s, refusals in a row wait 2, 4, 8, 16, 32 and then 60 s: the
    // sixth reaches 64 and is cut to the cap. The loop ends once the cap is reached, so a long row
    // of refusals cannot overflow the value.
    for (std::int64_t i = 1; i < n && wait < backoff_max_; ++i) wait *= 2;
    wait = std::min(wait, backoff_max_);
    lastwarning_ = Sprintf(kRefused, Now(), line, static_cast<double>(wait.count()) / 1000.0);
  }
  // Read back after the block above because LastWarning locks mu_ again.
  const std::string warn = LastWarning();
  Warn(warn);
  runtime::Log()->WarnTypef(PlugId(), "%s", warn);
  StopAndStartAfter(wait, false);
}

void ProjNtripSvrPlug::OnRecv(const net::TcpBlock& block) {
  if (!block) return;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    first = firstrecv_.empty();
  }
  if (first) {
    // Masked outside the lock because WithoutOwnRequest takes it; the emptiness test is therefore
    // repeated before the text is stored. OnConnected clears the field, so it shows the first
    // block of the latest connection.
    std::string shown = WithoutOwnRequest(std::string(block->begin(), block->end()));
    std::lock_guard lk(mu_);
    if (firstrecv_.empty()) firstrecv_ = std::move(shown);
  }
  (void)reply_wait_->Feed(*block);  // bytes after the answer are the caster's own
}

void ProjNtripSvrPlug::OnVerdict(int verdict, const std::string& answer) {
  // A positive verdict admits the upload and ends the row of refusals, so the next refusal starts
  // from the shortest wait again. Zero and negative values both count as refusals.
  if (verdict > 0) {
    refused_cnt_.store(0);
    admitted_.store(true);
    return;
  }
  std::shared_ptr<net::TcpClt> c;
  {
    std::lock_guard lk(mu_);
    c = tcpclt_;
  }
  if (!c) return;  // released meanwhile
  const std::string line = WithoutOwnRequest(answer);
  // Keeps one refusal from being counted twice. Without the flag OnDisconnected would call Refused
  // as well, and a first refusal would wait 4 s instead of 2.
  self_close_.store(true);
  c->RequestDisconnect(Sprintf(kRefusedReason, line));
  Refused(line);
}

void ProjNtripSvrPlug::StopAndStartAfter(std::chrono::milliseconds delay, bool mark_ours) {
  // Each request takes a new number, and older ones give up when they find it changed. Two
  // restarts asked for in quick succession thus end in one start, after the delay of the later
  // one; release bumps the number to cancel what is pending.
  const std::uint64_t gen = restart_gen_.fetch_add(1) + 1;
  std::weak_ptr<ProjNtripSvrPlug> weak = weak_from_this();
  // Off the client's strand: Stop waits for the client's loop to end.
  (void)runtime::DefaultWorkers().PostTaskFunc(
      PlugId() + "_restart", [weak, gen, delay, mark_ours] {
        auto s = weak.lock();
        if (!s) return;
        std::shared_ptr<net::TcpClt> c;
        {
          std::lock_guard lk(s->mu_);
          c = s->tcpclt_;
        }
        if (!c || s->restart_gen_.load() != gen) return;
        // Refused passes false because its connection is either gone or already marked by
        // OnVerdict. A requested restart passes true, otherwise closing a connection still waiting
        // for its answer would look like a refusal.
        if (mark_ours && c->Connected()) s->self_close_.store(true);
        c->Stop();
        // A timer of its own on the shared I/O context: the wheel's 100 ms slots would round the
        // short waits of the back-off.
        auto timer = std::make_shared<boost::asio::steady_timer>(net::SharedIo(), delay);
        // The handler holds the timer itself; without that copy the timer would be destroyed at
        // the end of this task and the wait cancelled. The generation is tested again because a
        // newer restart or a release may have come during the delay.
        timer->async_wait([weak, gen, timer](const boost::system::error_code& ec) {
          auto s2 = weak.lock();
          if (ec || !s2 || s2->IsRelease() || s2->restart_gen_.load() != gen) return;
          std::shared_ptr<net::TcpClt> c2;
          {
            std::lock_guard lk(s2->mu_);
            c2 = s2->tcpclt_;
            if (s2->mountpoint_.empty()) return;
          }
          if (c2) c2->Start();
        });
      });
}

void ProjNtripSvrPlug::RequestRestart() {
  std::chrono::milliseconds d;
  {
    std::lock_guard lk(mu_);
    d = restart_delay_;
  }
  StopAndStartAfter(d, true);
}

void ProjNtripSvrPlug::RequestDisconnect(std::string_view reason) {
  std::shared_ptr<net::TcpClt> c;
  {
    std::lock_guard lk(mu_);
    c = tcpclt_;
  }
  if (c && c->Connected()) c->RequestDisconnect(reason);
}

void ProjNtripSvrPlug::CheckSilence() {
  std::shared_ptr<net::TcpClt> c;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lk(mu_);
    c = tcpclt_;
    limit = check_recv_timeout_;
  }
  // The client's own clock: it starts with each connection before the connection shows as
  // open, where a copy kept here started only once this plug-in heard of it, and a check in
  // between closed a fresh connection before its request went out.
  if (limit.count() <= 0 || !c || !c->CheckRecvTimeOut(limit)) return;
  const double secs = static_cast<double>(limit.count()) / 1000.0;
  {
    std::lock_guard lk(mu_);
    lastwarning_ = Sprintf(kSilentWarn, Now(), secs);
  }
  // Marked as our own close, so a caster silent since the connect is not also reported as
  // refusing.
  self_close_.store(true);
  c->RequestDisconnect(Sprintf(kSilentReason, secs));
}

foundation::Status ProjNtripSvrPlug::DispatchData(std::string_view, const std::any&,
                                                  const std::any& data, const std::any&) {
  if (IsRelease()) return foundation::Fail(std::string(kReleased));
  // The pointer form of the cast yields null for another type instead of throwing; such data and
  // empty blocks are ignored and still reported as success.
  const auto* block = std::any_cast<plugin::ByteBlock>(&data);
  if (block == nullptr || !*block) return {};
  // Counted before the admission test, so the receive figures show what the input delivered,
  // including blocks that are then dropped.
  monitor_recv_->Delta(static_cast<std::int64_t>((*block)->size()));
  std::string key;
  {
    std::lock_guard lk(mu_);
    key = taskkey_tcp_send_;
  }
  if (key.empty()) return {};
  std::weak_ptr<ProjNtripSvrPlug> weak = weak_from_this();
  (void)runtime::DefaultWorkers().PostTaskFunc(key, [weak, b = *block] {
    auto s = weak.lock();
    // Tested when the task runs, not when it is queued, since the connection may have closed in
    // between. Blocks that find the gate shut are discarded, not kept for later.
    if (!s || !s->admitted_.load()) return;  // never before the caster admitted the upload
    std::shared_ptr<net::TcpClt> c;
    {
      std::lock_guard lk(s->mu_);
      c = s->tcpclt_;
    }
    if (c && c->Connected()) (void)c->Write(*b);
  });
  return {};
}

// Looks at the client being active, not at admitted_, so true does not mean that the caster has
// accepted the upload. Other codes give an empty value.
foundation::Var ProjNtripSvrPlug::GetValue(int code, std::span<const foundation::Var>) {
  if (code != 1) return {};
  std::lock_guard lk(mu_);
  return foundation::Var(tcpclt_ && tcpclt_->Active() && !mountpoint_.empty());
}

// Holds mu_ throughout, so it reads the fields directly; calling LastWarning or another locking
// accessor from here would deadlock. The "input-" and "recv-" members come from the same monitor,
// and "connected" needs the caster's admission while "state" does not.
foundation::SuperValue ProjNtripSvrPlug::StatusRecord() const {
  foundation::SuperValue page = foundation::NewSVObject();
  std::lock_guard lk(mu_);
  page.SetKeyString("plugid", PlugId());
  page.SetKeyString("uuid", "");
  page.SetKeyString("input-size", monitor_recv_->SpeedSize());
  page.SetKeyString("input-io", monitor_recv_->SpeedIO());
  page.SetKeyString("send-size", monitor_send_->SpeedSize());
  page.SetKeyString("send-io", monitor_send_->SpeedIO());
  page.SetKeyString("recv-size", monitor_recv_->SpeedSize());
  page.SetKeyString("recv-io", monitor_recv_->SpeedIO());
  page.SetKeyInt("conn-n", conn_n_.load());
  page.SetKeyString("conn-err", conn_err_);
  page.SetKeyString("first-recv", firstrecv_);
  page.SetKeyString("lastwarning", lastwarning_);
  page.SetKeyBool("state", tcpclt_ && tcpclt_->Active());
  page.SetKeyBool("connected", tcpclt_ && tcpclt_->Connected() && admitted_.load());
  page.SetKeyString("mountpoint", foundation::MaskSecretValue(mountpoint_));
  page.SetKeyString("addr", net::ShownDialAddress(addr_));
  page.SetKeyString(
      "timer", Sprintf("%.2f (s), %s", static_cast<double>(check_recv_timeout_.count()) / 1000.0,
                       timer_ ? timer_->TaskStatusInfo() : std::string("NULL")));
  page.SetKeyString("input-status", input_ex_ ? input_ex_->StatusString() : "");
  page.SetKeyString("tcp-send-task",
                    taskkey_tcp_send_.empty()
                        ? std::string("NULL")
                        : runtime::DefaultWorkers().GroupSimpleStatus(taskkey_tcp_send_));
  page.SetKeyString("dis", Sprintf("(%s):%s", foundation::DateTimeString(dis_t_), last_dis_));
  return page;
}

// Type 2 restarts the upload: an action.
plugin::HttpStatusReads ProjNtripSvrPlug::ReadOnlyStatus() const {
  static constexpr std::int64_t kReads[] = {1, 99};
  return {kReads, {}};
}

plugin::HttpAnswer ProjNtripSvrPlug::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  if (type == 99) {
    foundation::SuperValue page = StatusRecord();
    // The status page shows what it names; the record's report-only members go.
    page.RemoveKey("recv-size");
    page.RemoveKey("recv-io");
    net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
    return {};
  }
  if (type == 1) {
    std::string body;
    int i = 0;
    for (const auto& w : Warnings())
      body += Sprintf("%d %s\r\n", static_cast<std::int64_t>(++i), w);
    if (rec.RespW != nullptr) {
      rec.RespW->Header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
      rec.RespW->Write(body);
    }
    return {};
  }
  // Answers code 0 at once: the stop and the delayed start happen on a worker and a timer after
  // the reply.
  if (type == 2) {
    RequestRestart();
    foundation::SuperValue r = foundation::NewSVObject();
    r.SetKeyInt("code", 0);
    plugin::HttpAnswer a;
    a.value = r;
    return a;
  }
  std::string html;
  html += Sprintf(kIndexLink, "status?type=99", "status");
  html += Sprintf(kIndexLink, "status?type=1", "warninglist");
  html += Sprintf(kIndexLink, "status?type=2", "requestDis");
  net::ResponseBodyHtml(rec.RespW, html);
  return {};
}

runtime::NotifyResult ProjNtripSvrPlug::OnObjectNotify(const std::any&, int op,
                                                       const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    DoRelease();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  // A configuration notice must carry a SuperValue; any other content is the one case here that
  // returns an error.
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  (void)ReloadConf(*sv);
  return runtime::NotifyValue{};
}

// The order matters. The release flag comes first, so that new blocks are rejected and the close
// below is not taken for a refusal; the new generation then cancels pending restarts. The client
// is moved out, so later tasks find null, and it is stopped without mu_ because its disconnect
// callback takes that lock.
void ProjNtripSvrPlug::DoRelease() {
  SetReleaseFlag(1);
  restart_gen_.fetch_add(1);
  std::shared_ptr<net::TcpClt> c;
  std::shared_ptr<runtime::Timer> t;
  std::shared_ptr<plugin::InnerEx> in;
  {
    std::lock_guard lk(mu_);
    c = std::move(tcpclt_);
    t = timer_;
    in = input_ex_;
  }
  if (t) t->Close();
  if (c) {
    c->Stop();
    c->SendMonitor.reset();
  }
  if (in) {
    in->UnSubscribePre();
    in->Release();
  }
  const auto dna = static_cast<std::int64_t>(PlugDNA());
  runtime::DefaultMonitorCenter().RemoveMonitorRec(Sprintf("plug_%d_recv", dna));
  runtime::DefaultMonitorCenter().RemoveMonitorRec(Sprintf("plug_%d", dna));
  ReleaseInput();
}

foundation::Result<runtime::ObjectOwner> CreateProjNtripSvrPlugFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjNtripSvrPlug>(args);
}

}  // namespace ntrip
