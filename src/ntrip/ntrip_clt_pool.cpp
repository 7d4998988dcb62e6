/*
 * Lends out reusable rover objects from a free list and turns their client's callbacks into
 * numbered events for the current holder. CreateUtilsNtripClient takes an object and applies a
 * configuration, whose changes queue an open on the workers; callbacks then run through Emit to
 * the holder's event function. Close queues the way back: it waits until the client is silent,
 * clears the event function and the monitor, and only then puts the object on the free list. Both
 * tasks are posted under the object's address, so a close follows an earlier open.
 */
#include "ntrip/ntrip_clt_pool.h"

#include <utility>
#include <vector>

#include "foundation/time_text.h"
#include "ntrip/ntrip_request.h"
#include "runtime/workers.h"

namespace ntrip {
namespace {

// Given to RequestDisconnect as the reason when a reload drops a live connection.
constexpr std::string_view kConfChanged = "配置改变";
constexpr std::string_view kNotStarted = "NtripClient尚未开启服务";
constexpr std::string_view kBadNmea = "非法的NMEA对象";

}  // namespace

// The process-wide pool. It is never destroyed, so no pooled client is torn down during
// static destruction (their transports run on the shared I/O context).
class UtilNtripClientPool {
 public:
  static UtilNtripClientPool& Get() {
    static UtilNtripClientPool& pool = *new UtilNtripClientPool;
    return pool;
  }
  // Reuses the object returned last, with the callbacks it got when it was made; only an empty
  // free list leads to a new one, built outside the lock.
  runtime::Owner<UtilNtripClient> Take() {
    get.fetch_add(1);
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto o = std::move(free_.back());
        free_.pop_back();
        return o;
      }
    }
    made.fetch_add(1);
    auto o = runtime::MakeOwner<UtilNtripClient>();
    // Bind needs weak_from_this, which is empty until a shared owner exists, so it cannot move
    // into the constructor.
    o->Bind();
    return o;
  }
  // The object must be silent and without an event function by now: another thread's Take may hand
  // it out once the lock is released, even before back is raised.
  void Put(runtime::Owner<UtilNtripClient> o) {
    {
      std::lock_guard lk(mu_);
      free_.push_back(std::move(o));
    }
    back.fetch_add(1);
  }

  // Changed outside mu_, hence atomic. Take, Close (its task done) and Take again give made 1, get
  // 2, back 1.
  std::atomic<std::int32_t> made{0}, get{0}, back{0};

 private:
  std::mutex mu_;
  std::vector<runtime::Owner<UtilNtripClient>> free_;
};

UtilNtripClientCounts UtilNtripClientPoolCounts() {
  auto& p = UtilNtripClientPool::Get();
  return {p.made.load(), p.get.load(), p.back.load()};
}

UtilNtripClient::UtilNtripClient() : ntripclt_(NtripClient::NewNtripClient()) {
  ntripclt_->SetLogTypeStr("NTRIP");
}

UtilNtripClient::~UtilNtripClient() = default;

void UtilNtripClient::Bind() {
  // The client stores these callbacks and the object owns the client, so a strong pointer here
  // would be a cycle that keeps both alive for good.
  std::weak_ptr<UtilNtripClient> weak = weak_from_this();
  ntripclt_->SetOnConnected([weak](NtripClient& c) {
    auto s = weak.lock();
    if (!s) return;
    // The event goes out before the count is raised, so a handler asking for the status inside it
    // does not see this connection counted yet.
    s->Emit(c, kEvConnected, {});
    s->conn_n_.fetch_add(1);
  });
  ntripclt_->SetOnRecvBuffer([weak](NtripClient& c, const net::TcpBlock& b) {
    auto s = weak.lock();
    if (!s || !b) return;
    std::shared_ptr<runtime::MonitorSpeedSizeRec> mon;
    {
      std::lock_guard lk(s->mu_);
      mon = s->monitor_recv_;
    }
    if (mon) mon->Delta(static_cast<std::int64_t>(b->size()));
    // The argument lives only for this call; a handler that needs the block longer copies it out
    // of the span.
    const std::any arg(b);
    s->Emit(c, kEvRecv, std::span(&arg, 1));
  });
  ntripclt_->SetOnDisconnected([weak](NtripClient& c) {
    if (auto s = weak.lock()) s->Emit(c, kEvDisconnected, {});
  });
}

void UtilNtripClient::Emit(NtripClient& c, int code, std::span<const std::any> args) {
  ActionEventFunc fn;
  {
    // The function is copied and called without the lock, so a handler may set another function or
    // ask for the status without blocking on mu_.
    std::lock_guard lk(mu_);
    fn = event_fn_;
  }
  if (fn) fn(std::any(c.shared_from_this()), code, args);
}

void UtilNtripClient::SetActionEvent(ActionEventFunc fn) {
  std::lock_guard lk(mu_);
  event_fn_ = std::move(fn);
}

// Single keys are applied after "connstring" and win over it: "u:p@h:2101/A" with mountpoint "B"
// requests B. Empty values are skipped, "pass" counts only beside a "user", and a new user agent
// alone does not cause a reconnect.
foundation::Status UtilNtripClient::ReloadConf(const foundation::SuperValue& conf) {
  auto& c = *ntripclt_;
  bool changed = false;
  if (const std::string ua = conf.StringByName("user-agent", ""); !ua.empty()) c.SetUserAgent(ua);
  if (conf.Exists("connstring")) {
    const NtripCltConnParts p = ParseNtripClientConnectString(conf.StringByName("connstring", ""));
    if (!p.addr.empty()) {
      changed |= c.SetRemoteAddress(p.addr);
      changed |= c.SetNtripClientUser(p.user, p.pass);
      changed |= c.SetRequestMountPoint(p.mountpoint);
    }
  }
  if (const std::string a = conf.StringByName("remoteaddr", ""); !a.empty()) {
    changed |= c.SetRemoteAddress(a);
  }
  if (const std::string u = conf.StringByName("user", ""); !u.empty()) {
    changed |= c.SetNtripClientUser(u, conf.StringByName("pass", ""));
  }
  if (const std::string m = conf.StringByName("mountpoint", ""); !m.empty()) {
    changed |= c.SetRequestMountPoint(m);
  }
  if (!changed) return {};
  if (c.IsActive()) {
    c.Reload();
    c.RequestDisconnect(kConfChanged);
    return {};
  }
  // The caller does not wait for the dial; a later Close queues behind this open.
  (void)runtime::DefaultWorkers().PostTaskFunc(static_cast<const void*>(this),
                                               [cl = ntripclt_] { cl->Open(); });
  return {};
}

foundation::Status UtilNtripClient::OperaAction(int code, std::span<const foundation::Var> args) {
  switch (code) {
    case kActSendNmea: {
      if (!ntripclt_->IsActive()) return foundation::Fail(std::string(kNotStarted));
      const auto* gga = args.empty() ? nullptr : dynamic_cast<NmeaValue*>(args[0].Object());
      if (gga == nullptr) return foundation::Fail(std::string(kBadNmea));
      std::string text = gga->nmea.Encode() + "\r\n";
      ntripclt_->PostBuffer(net::MakeTcpBlock(text));
      std::lock_guard lk(mu_);
      lastnmea_ = std::move(text);
      return {};
    }
    case kActOpen:
      ntripclt_->Open();
      return {};
    // Unlike kActClose, this leaves the object with its holder, who may open it again.
    case kActStop:
      ntripclt_->Close();
      return {};
    case kActClose:
      return Close();
    case kActStatus: {
      if (args.empty()) return {};
      const auto* sv = args[0].If<foundation::SuperValue>();
      if (sv == nullptr) return {};
      foundation::SuperValue st = *sv;  // shares the caller's value
      std::shared_ptr<runtime::MonitorSpeedSizeRec> mon;
      std::string lastnmea;
      {
        std::lock_guard lk(mu_);
        // The recorder is made on the first status request, so blocks received before it are not
        // measured. Its address is the key under which Close removes it.
        if (!monitor_recv_) {
          monitor_recv_ = std::make_shared<runtime::MonitorSpeedSizeRec>();
          runtime::DefaultMonitorCenter().AddMonitorRec(
              static_cast<const void*>(monitor_recv_.get()), monitor_recv_);
        }
        mon = monitor_recv_;
        lastnmea = lastnmea_;
      }
      auto& c = *ntripclt_;
      st.SetKeyBool("active", c.IsActive());
      st.SetKeyString("ntripclt-recv", mon->Info());
      st.SetKeyInt("ntripclt-conn-n", conn_n_.load());
      st.SetKeyString("ntripclt-connstring", c.String());
      st.SetKeyString("ntripclt-connected-t", foundation::DateTimeString(c.GetConnectedTime()));
      st.SetKeyString("ntripclt-work-time-info", c.GetWorkTimeInfo());
      st.SetKeyString("ntripclt-lastnmea", lastnmea);
      st.SetKeyString("ntripclt-lastdis", c.LastDisreason());
      st.SetKeyString("ntripclt-firstRecv", c.LastFirstRecv());
      return {};
    }
    default:
      return {};
  }
}

std::string UtilNtripClient::GetString(int code, std::span<const foundation::Var>) {
  return code == kStrLastDis ? ntripclt_->LastDisreason() : std::string();
}

// Call it once per Take, since each task run adds the object to the free list. The captured owner
// keeps the object alive until then; if posting fails, the object does not go back and the caller
// gets the error.
foundation::Status UtilNtripClient::Close() {
  auto self = runtime::OwnerOf(this);
  auto st = runtime::DefaultWorkers().PostTaskFunc(static_cast<const void*>(this), [self] {
    // Waits out an event under way (a block in the holder's hands): the next holder may set
    // its event function as soon as the object is back, and must hear nothing of this one.
    // A holder closing from its own event only posts this, so its event is not waited on.
    self->ntripclt_->CloseAndWait();
    std::shared_ptr<runtime::MonitorSpeedSizeRec> mon;
    {
      std::lock_guard lk(self->mu_);
      mon = std::move(self->monitor_recv_);
      self->event_fn_ = nullptr;
    }
    if (mon) runtime::DefaultMonitorCenter().RemoveMonitorRec(static_cast<const void*>(mon.get()));
    UtilNtripClientPool::Get().Put(self);
  });
  if (!st) return st;
  return {};
}

// An argument of another type than SuperValue is ignored. Events that arrive before the holder has
// set its event function are dropped by Emit.
foundation::Result<runtime::ObjectOwner> CreateUtilsNtripClient(runtime::CreateArgs args) {
  auto o = UtilNtripClientPool::Get().Take();
  if (!args.empty()) {
    if (const auto* conf = std::any_cast<foundation::SuperValue>(&args.front())) {
      (void)o->ReloadConf(*conf);
    }
  }
  return runtime::ObjectOwner(std::move(o));
}

}  // namespace ntrip
