/*
 * Shares one upstream client among all users of a request id, picking the client's connection text
 * by the area polygon that holds the first user's position. BeginRequestRef and EndRequestRef
 * count users; the first begin starts a timer and queues CheckConn, the last end queues
 * StopClient. Received blocks go from OnClientEvent to the subscribers of the id, while ticks
 * resend the position and evict records left unused. Where both locks are needed, mu_ is taken
 * before a record's mu, and client actions run with neither held.
 */
#include "gateway/gw_area_proxy_src.h"

#include <algorithm>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "gateway/gw_src_actions.h"
#include "net/http_rec.h"
#include "net/json_pages.h"
#include "ntrip/ntrip_clt_pool.h"
#include "plugin/plug_loader.h"
#include "runtime/app_vars.h"
#include "runtime/logger.h"
#include "runtime/monitor.h"
#include "runtime/timer_cron.h"
#include "runtime/workers.h"

namespace gateway {
namespace {

// A connection text must start with this; CreateProxyConn cuts it off before the client sees the
// rest.
constexpr std::string_view kCltPrefix = "ntripclt://";
// A gap between received blocks above this is traced as it happens; kBugDelaySecs is the larger
// limit used by the "bug" filter of the status list.
constexpr double kDelayTraceSecs = 2.0;
constexpr double kBugDelaySecs = 5.0;

// One counter for the whole process, so the numbers in the operation texts order the operations
// across all requests and sources.
std::atomic<std::int32_t>& OperaSerial() {
  static std::atomic<std::int32_t> sn{0};
  return sn;
}

// Operation texts by code: 0 made, 1 opened again, 2 stopped, 9 released.
std::string OperaText(const runtime::ObjectPtr& client, int op) {
  const char* fmt = op == 0   ? "[%s][%s][sn:%d]%d(建立连接)"
                    : op == 1 ? "[%s][%s][sn:%d]%d[OPEN]"
                    : op == 2 ? "[%s][%s][sn:%d]%d(关闭)"
                              : "[%s][%s][sn:%d]%d(释放)";
  return foundation::Sprintf(fmt, foundation::NowString(),
                             foundation::ObjectHexAddr(client.get()), ++OperaSerial(), op);
}

std::string Placeholders(std::string_view text) {
  return runtime::ReplacePlaceholder(std::string(text), "$$", "$$");
}

// A null client fails the cast too, so it yields the same error as a client without the interface.
foundation::Status Action(const runtime::ObjectPtr& client, int code,
                          std::span<const foundation::Var> args = {}) {
  auto* a = dynamic_cast<foundation::IOperaAction*>(client.get());
  if (a == nullptr) return foundation::Fail("no action interface");
  return a->OperaAction(code, args);
}

}  // namespace

// With id "a1" and caption "North" the result is "a1(North)"; without a caption it is the bare id.
std::string ProxyArea::Caption() const {
  return caption.empty() ? id : foundation::Sprintf("%s(%s)", id, caption);
}

// State of one request id, shared by the map, queued tasks and callers. The atomics are read and
// changed without mu. The record may outlive its place in the map, because a queued task holds a
// reference to it.
struct NtripCasterGWProxyAreaSrc::RequestRec {
  // usecnt is the number of present users and decides whether the request lives; refcnt grows with
  // each begin and is not lowered at an end, so it is a running total.
  std::atomic<std::int32_t> refcnt{0}, usecnt{0}, interval_cnt{0}, interval_task_cnt{0};
  // Slots 1 to 3 count tasks that wait in the queue, for CheckConn, ticks and connected events.
  // Slot 4 counts stops and is not lowered again. Slot 0 is unused.
  std::atomic<std::int32_t> cnt[5]{};  // cnt_1 .. cnt_4 at 1..4
  std::string id;
  std::uint32_t requestDNA = 0;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_recv;
  std::atomic<std::uint8_t> proxyOnlineStatus{0};
  mutable std::mutex mu;  // the members below
  double lng = 0, lat = 0;
  foundation::Time start_t, last_recv_vrs, last_end_t;
  std::shared_ptr<runtime::Timer> timer;
  bool hasNmea = false;
  gnss::NMEA nmea;
  runtime::ObjectPtr proxyConn;
  std::string proxyLastOperaHint;
  ProxyAreaPtr configRec;
  std::string connstring;

  std::string String() const {
    return foundation::Sprintf("GWProxyAreaRequestRec-%s-%s-%d", id,
                               foundation::ObjectHexAddr(this), requestDNA);
  }
  // SecondSub gives its second argument minus its first, so this is the age of the last block.
  // Until a first block has come it is the time since start_t, so a client that stays silent shows
  // a growing delay.
  double Delay(const foundation::Time& now) const {  // under mu
    return foundation::SecondSub(last_recv_vrs.IsZero() ? start_t : last_recv_vrs, now);
  }
};

NtripCasterGWProxyAreaSrc::NtripCasterGWProxyAreaSrc()
    : trace_o_(std::make_shared<plugin::InnerEx>()), ex_(runtime::NewSubscribeCenterASync()) {
  ex_->ConfigASyncTaskMaxWorkNum(8192);
  ex_->ConfigASyncTaskDefaultMaxQueue(128);
  trace_o_->ConfigOwnerPlug(this);
}

NtripCasterGWProxyAreaSrc::~NtripCasterGWProxyAreaSrc() {
  // Timers and clients of the remaining requests end with the source.
  std::unordered_map<std::string, RequestPtr> left;
  {
    std::lock_guard lk(mu_);
    // The map is emptied into a local so that mu_ is free during the closing below; for the same
    // reason each client is moved out of its record first and closed after the record's lock is
    // dropped.
    left.swap(requestMap_);
  }
  for (auto& [id, rec] : left) {
    runtime::ObjectPtr client;
    {
      std::lock_guard lk(rec->mu);
      if (rec->timer) rec->timer->Close();
      client = std::move(rec->proxyConn);
      rec->proxyConn.reset();
    }
    if (client) (void)Action(client, ntrip::UtilNtripClient::kActClose);
  }
}

// The tick reaches timers made after this call, since running ones keep their interval. The idle
// time is read afresh at each tick and so applies to existing requests as well.
void NtripCasterGWProxyAreaSrc::ConfigTimings(std::chrono::milliseconds tick,
                                              std::chrono::milliseconds idle_keep) {
  std::lock_guard lk(mu_);
  tick_ = tick;
  idle_keep_ = idle_keep;
}

// A present "area" list replaces the whole set, so areas it leaves out are gone; an absent one
// leaves the set as it is. The trace settings are handled separately, and a failure in them does
// not fail the reload.
foundation::Status NtripCasterGWProxyAreaSrc::ReloadConf(const foundation::SuperValue& conf) {
  const foundation::SuperValue list = conf.ValueByName("area");
  if (!list.IsNil()) {
    std::lock_guard lk(mu_);
    std::map<std::string, ProxyAreaPtr> next;
    std::vector<ProxyAreaPtr> sorted;
    for (std::int64_t i = 0; i < list.Count(); ++i) {
      const foundation::SuperValue e = list.ValueByIndex(i);
      if (!e.Exists("id")) continue;
      const std::string id = Placeholders(e.AsString("id", ""));
      ProxyArea a;
      // Starting from the former record keeps the values of keys that the new entry leaves out. It
      // is a copy, since requests may still hold the old one.
      if (auto it = lstConf_.find(id); it != lstConf_.end()) a = *it->second;
      a.id = id;
      e.CheckExistsStrFunc("area", [&](std::string_view v) {
        const std::string text = Placeholders(v);
        // An unchanged text keeps the polygon already parsed.
        if (text == a.areaRawStr && a.hasArea) return;
        gnss::Polygon p;
        if (!p.ParseSimpleWKT_XY(text)) return;  // a broken text keeps the previous polygon
        p.SearchBoundRect();
        a.area = std::move(p);
        a.hasArea = true;
        a.areaRawStr = text;
      });
      e.CheckExistsStrFunc("proxy", [&](std::string_view v) { a.connstring = Placeholders(v); });
      e.CheckExistsStrFunc("caption", [&](std::string_view v) { a.caption = Placeholders(v); });
      a.loadflag = 0;
      // Published as const and replaced as a whole, so a request can go on reading its record
      // without mu_ while a reload runs.
      auto ptr = std::make_shared<const ProxyArea>(std::move(a));
      next[id] = ptr;
      // Keeps the order of the configuration list, which ChooseArea uses as precedence.
      sorted.push_back(ptr);
    }
    lstConf_ = std::move(next);
    lstConfSorted_ = std::move(sorted);
  }
  const foundation::SuperValue trace = conf.ValueByName("trace-o");
  if (!trace.IsNil()) (void)trace_o_->ReloadConf(trace);
  return {};
}

runtime::NotifyResult NtripCasterGWProxyAreaSrc::OnObjectNotify(const std::any&, int op,
                                                                const std::any& conf) {
  if (op == runtime::kNotifyConfig) {
    // The pointer form of any_cast gives null for an empty value or another type instead of
    // throwing, so a wrong payload becomes an error result.
    const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
    if (sv == nullptr) return foundation::Fail("非法的JSON配置");
    if (auto st = ReloadConf(*sv); !st) return std::unexpected(st.error());
  } else if (op == runtime::kNotifyRelease) {
    Release();  // the flag and the trace link; requests, clients and timers stay
  }
  return runtime::NotifyValue{};
}

// Where polygons overlap, the area listed first wins. An area whose polygon has not been parsed is
// passed over, and null means that the position lies in no area.
ProxyAreaPtr NtripCasterGWProxyAreaSrc::ChooseArea(double lng, double lat) const {
  std::lock_guard lk(mu_);
  for (const auto& a : lstConfSorted_) {
    if (a->hasArea && a->area.Contain(lng, lat)) return a;
  }
  return nullptr;
}

// The returned pointer keeps the record usable after mu_ is dropped, even if a tick evicts it from
// the map meanwhile.
NtripCasterGWProxyAreaSrc::RequestPtr NtripCasterGWProxyAreaSrc::FindRequest(
    const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = requestMap_.find(id);
  return it == requestMap_.end() ? nullptr : it->second;
}

// Fills passed in here capture their caller's locals by reference, so they must not be kept beyond
// the call.
void NtripCasterGWProxyAreaSrc::Trace(const plugin::ReportFill& fill) {
  if (trace_o_->IsReleased()) return;
  trace_o_->SendTaskTopic(fill);
}

// The caller holds rec.mu, which guards the hint text.
void NtripCasterGWProxyAreaSrc::SetOpera(RequestRec& rec, const runtime::ObjectPtr& client,
                                         int op) {
  rec.proxyLastOperaHint = OperaText(client, op);
}

// Queues fn in the group keyed by the record's address, so the tasks of one request share a group.
// The task holds the record, so that address cannot be reused while it waits. Index 0 means no
// counting.
void NtripCasterGWProxyAreaSrc::Post(const RequestPtr& rec, int counter_index,
                                     std::function<void()> fn) {
  // Counted before posting, because the task may run and lower the count before PostTaskFunc
  // returns.
  if (counter_index > 0) rec->cnt[counter_index].fetch_add(1);
  auto st = runtime::DefaultWorkers().PostTaskFunc(
      runtime::GroupKey(static_cast<const void*>(rec.get())),
      [rec, counter_index, fn = std::move(fn)] {
        // Lowered before fn runs, so the slot shows waiting tasks and not the one at work.
        if (counter_index > 0 && counter_index != 4) rec->cnt[counter_index].fetch_sub(1);
        fn();
      });
  if (!st) {
    // The task will not run, so its own decrement is made up for here.
    if (counter_index > 0 && counter_index != 4) rec->cnt[counter_index].fetch_sub(1);
    runtime::Log()->WarnTypef(GetPlugID(), "[%s]投递关闭请求失败:%s", rec->String(),
                              st.error().text);
  }
}

// Returns 1 when this call made the request live and 0 when it joined users already there. A
// joining user's position is ignored: the request keeps that of the user who started it.
int NtripCasterGWProxyAreaSrc::BeginRequestRef(const std::string& id, const gnss::NMEA& nmea,
                                               const std::string&) {
  RequestPtr rec;
  std::int32_t before = 0;
  std::chrono::milliseconds tick;
  {
    std::lock_guard lk(mu_);
    // An unknown id gets an empty slot here, which is filled at once. A record still waiting for
    // eviction is found again and reused with its timer, monitor and client.
    auto& slot = requestMap_[id];
    if (!slot) {
      slot = std::make_shared<RequestRec>();
      slot->id = id;
      slot->requestDNA = NextRequestDNA();
    }
    rec = slot;
    // Counted under the map's lock, so an idle record cannot be evicted between the lookup
    // and the count.
    before = rec->usecnt.fetch_add(1);
    tick = tick_;
  }
  rec->refcnt.fetch_add(1);
  // fetch_add gives the count before the call: 0 for the first user, who goes on to start things,
  // and 1 or more for the others, who are done.
  if (before != 0) return 0;
  const gnss::LngLatH p = nmea.GetPosi();
  {
    std::lock_guard lk(rec->mu);
    rec->start_t = foundation::Now();
    rec->lng = p.lng;
    rec->lat = p.lat;
    rec->nmea = nmea.Clone();
    rec->hasNmea = true;
    // A reused record already has its monitor; a second one would be registered beside it.
    if (!rec->monitor_recv) {
      rec->monitor_recv = runtime::NewMonitorSpeedSizeRec();
      rec->monitor_recv->Id = id;
      runtime::DefaultMonitorCenter().AddMonitorRec(rec->monitor_recv.get(), rec->monitor_recv);
    }
  }
  // Tasks and timer hold the source weakly, so they do not keep it alive and do nothing once it is
  // gone.
  std::weak_ptr<NtripCasterGWProxyAreaSrc> self = weak_from_this();
  Post(rec, 1, [self, rec] {
    if (auto s = self.lock()) s->CheckConn(rec);
  });
  std::lock_guard lk(rec->mu);
  if (!rec->timer) {
    rec->timer = runtime::NewTimer();
    rec->timer->Name = rec->id;
    // The record owns the timer, so a strong reference to the record in the callback would form a
    // cycle and neither would be freed.
    rec->timer->OnTimer = [self, weak = std::weak_ptr<RequestRec>(rec)](std::any&) {
      auto s = self.lock();
      auto r = weak.lock();
      if (s && r) s->Tick(r);
    };
    rec->interval_cnt.store(1);
    rec->timer->ConfigInterval(tick, 0);
  }
  return 1;
}

// Brings the client in line with the area that now holds the position. Same area and connection
// text: the present client is opened again. Another area or changed text: the old client is closed
// and a new one made. No area: the old client is closed and the request waits without one.
void NtripCasterGWProxyAreaSrc::CheckConn(const RequestPtr& rec) {
  ProxyAreaPtr area;
  gnss::LngLatH p;
  {
    std::lock_guard lk(rec->mu);
    if (!rec->hasNmea) return;
    p = rec->nmea.GetPosi();
    area = rec->configRec;
  }
  const ProxyAreaPtr chosen = ChooseArea(p.lng, p.lat);
  // Client calls are made with no lock held: a stop waits for the client's receive task,
  // whose events take the record's lock.
  runtime::ObjectPtr released, reopen;
  {
    std::lock_guard lk(rec->mu);
    // Here area is still the previous choice. The text is compared with the one stored in the
    // record when its client was made, so an edit under the same area id also replaces the client.
    if (area) {
      if (!chosen || chosen->id != area->id || chosen->connstring != rec->connstring) {
        released = TakeClient(*rec);
      }
    }
    rec->configRec = chosen;
    area = chosen;
    if (area) {
      // After TakeClient the record has no client, so a replaced connection takes the branch that
      // stores the new text.
      if (rec->proxyConn) {
        SetOpera(*rec, rec->proxyConn, 1);
        reopen = rec->proxyConn;
      } else {
        rec->connstring = area->connstring;
      }
    }
  }
  if (released) (void)Action(released, ntrip::UtilNtripClient::kActClose);
  if (!area) return;
  if (reopen) {
    (void)Action(reopen, ntrip::UtilNtripClient::kActOpen);
    return;
  }
  // The connection text goes into the trace and the log in masked form.
  const std::string masked = foundation::MaskSecretValue(area->connstring);
  Trace([&](foundation::SuperValue& r) {
    r.SetKeyString("id", rec->id);
    r.SetKeyString("connstring", masked);
    r.SetKeyString("caption", area->Caption());
  });
  std::weak_ptr<NtripCasterGWProxyAreaSrc> self = weak_from_this();
  // The callback runs after the client exists but before it is configured. The client must be in
  // the record and its event handler set by then, since OnClientEvent drops events of a client
  // that the record does not hold.
  auto st = CreateProxyConn(*area, [&](const runtime::ObjectPtr& client) {
    {
      std::lock_guard lk(rec->mu);
      rec->proxyConn = client;
      SetOpera(*rec, client, 0);
    }
    auto* setter = dynamic_cast<ntrip::IActionEventSetter*>(client.get());
    if (setter == nullptr) {
      runtime::Log()->WarnTypef(GetPlugID(), "[%s]对象未实现ISetActionEvent接口, 未能赋值事件",
                                masked);
      return;
    }
    // The handler is stored in the client, so a strong reference to the client in it would keep
    // the client alive through itself.
    std::weak_ptr<runtime::Object> wclient = client;
    setter->SetActionEvent([self, weak = std::weak_ptr<RequestRec>(rec), wclient](
                               const std::any&, int code, std::span<const std::any> args) {
      auto s = self.lock();
      auto r = weak.lock();
      if (s && r) s->OnClientEvent(r, wclient.lock(), code, args);
    });
  });
  if (!st) {
    runtime::Log()->WarnTypef(GetPlugID(), "创建对象异常:%s", st.error().text);
    return;
  }
  // A pooled client can come back holding exactly these settings; its configuration then
  // opens nothing, so a client that is not running is opened here.
  runtime::ObjectPtr client;
  {
    std::lock_guard lk(rec->mu);
    client = rec->proxyConn;
  }
  // The group key below uses dynamic_cast to const void*, which gives the address of the complete
  // object, whatever base the pointer refers to.
  if (!client) return;
  // Queued in the client's own group, behind the open that a changed configuration queued.
  (void)runtime::DefaultWorkers().PostTaskFunc(
      runtime::GroupKey(dynamic_cast<const void*>(client.get())), [rec, client] {
        {
          std::lock_guard lk(rec->mu);
          if (rec->proxyConn != client) return;  // released meanwhile
        }
        foundation::SuperValue status = foundation::NewSVObject();
        const foundation::Var args[] = {foundation::Var(status)};
        (void)Action(client, ntrip::UtilNtripClient::kActStatus, args);
        // The client reports into the object passed to it. A missing "active" counts as not
        // running, so a client that gives no status is opened.
        if (!status.AsBool("active", false)) (void)Action(client, ntrip::UtilNtripClient::kActOpen);
      });
}

// Checks the text, makes the instance, hands it to got, and configures it last. When configuring
// fails the error is returned, though got has already received the client.
foundation::Status NtripCasterGWProxyAreaSrc::CreateProxyConn(
    const ProxyArea& area, const std::function<void(const runtime::ObjectPtr&)>& got) {
  if (area.connstring.empty()) return foundation::Fail("缺少连接配置");
  if (!area.connstring.starts_with(kCltPrefix)) {
    return foundation::Fail(
        foundation::Sprintf("未知的连接配置%s", foundation::MaskSecretValue(area.connstring)));
  }
  foundation::SuperValue conf = foundation::NewSVObject();
  conf.SetKeyString("connstring", area.connstring.substr(kCltPrefix.size()));
  const std::any none[] = {std::any()};
  auto made = runtime::CreateInstance(kClientTypeKey, none);
  if (!made) return std::unexpected(made.error());
  // Creation can succeed and still yield a null object, which got must not receive.
  if (!*made) return foundation::Fail("缺少连接配置");
  got(*made);
  if (auto* rc = dynamic_cast<foundation::IReloadConf*>(made->get())) {
    // "Unchanged" is how a pooled client answers settings it already has, so it counts as success.
    if (auto st = rc->ReloadConf(conf); !st && !runtime::ErrIsUnChangedErr(st)) return st;
  }
  return {};
}

// Entry point for the client's events. The record's lock is held for short reads and updates, not
// during Dispatch or Trace.
void NtripCasterGWProxyAreaSrc::OnClientEvent(const RequestPtr& rec,
                                              const runtime::ObjectPtr& client, int code,
                                              std::span<const std::any> args) {
  {
    std::lock_guard lk(rec->mu);
    if (!client || rec->proxyConn != client) return;  // a released client's late events
  }
  if (code == ntrip::UtilNtripClient::kEvConnected) {
    std::weak_ptr<NtripCasterGWProxyAreaSrc> self = weak_from_this();
    // The position is sent from a worker task, so the client's event call returns without waiting
    // for the client action.
    Post(rec, 3, [self, rec] {
      if (auto s = self.lock()) s->SendNmea(rec);
    });
    rec->proxyOnlineStatus.store(1);
  } else if (code == ntrip::UtilNtripClient::kEvRecv) {
    if (args.empty()) return;
    const auto* block = std::any_cast<net::TcpBlock>(&args[0]);
    if (block == nullptr || !*block) return;
    const foundation::Time now = foundation::Now();
    double gap = 0;
    {
      std::lock_guard lk(rec->mu);
      // Measured before last_recv_vrs moves on: blocks at 10.0 s and 12.5 s give a gap of 2.5,
      // which is above 2.0 and is traced.
      gap = rec->Delay(now);
    }
    if (gap > kDelayTraceSecs) {
      Trace([&](foundation::SuperValue& r) {
        r.SetKeyString("id", rec->id);
        r.SetKeyDouble("delaysecs", gap);
      });
    }
    // The channel name is the request id, the same one that Subscribe uses. Dispatched before the
    // lock is taken, so subscriber work is not done under it.
    ex_->DispatchData(rec->id, std::any(client), std::any(*block), std::any());
    std::lock_guard lk(rec->mu);
    if (rec->monitor_recv) rec->monitor_recv->Delta(static_cast<std::int64_t>((*block)->size()));
    rec->last_recv_vrs = now;
  } else if (code == ntrip::UtilNtripClient::kEvDisconnected) {
    rec->proxyOnlineStatus.store(0);
  }
}

// Runs after a connect and on each tick of a request in use. With a client it sends the stored
// position; without one it hands over to CheckConn, whose new client leads back here through its
// connected event.
void NtripCasterGWProxyAreaSrc::SendNmea(const RequestPtr& rec) {
  gnss::LngLatH p;
  bool has_area = false;
  {
    std::lock_guard lk(rec->mu);
    // The last user may have left while the task was queued.
    if (!rec->hasNmea || rec->usecnt.load() <= 0) return;
    p = rec->nmea.GetPosi();
    has_area = rec->configRec != nullptr;
  }
  ProxyAreaPtr chosen;
  // Outside all areas nothing is sent; the next tick tries again and so picks up an area added by
  // a reload.
  if (!has_area && !(chosen = ChooseArea(p.lng, p.lat))) return;
  runtime::ObjectPtr client;
  gnss::NMEA nmea;
  {
    std::lock_guard lk(rec->mu);
    // The lock was dropped for the search, so a choice stored meanwhile is kept.
    if (!rec->configRec) rec->configRec = chosen;
    client = rec->proxyConn;
    if (client) {
      // The stored sentence gets the current time first, then is copied so that the sending needs
      // no lock.
      rec->nmea.UpdateUTCTime();
      nmea = rec->nmea;
    }
  }
  if (!client) {
    CheckConn(rec);
    return;
  }
  auto* a = dynamic_cast<foundation::IOperaAction*>(client.get());
  if (a == nullptr) {
    runtime::Log()->WarnTypef(GetPlugID(), "[%s]连接对象不支持OperaActon", rec->id);
    return;
  }
  const foundation::Var args[] = {
      foundation::Var(std::shared_ptr<foundation::VarObject>(
          std::make_shared<ntrip::NmeaValue>(std::move(nmea))))};
  if (auto st = a->OperaAction(ntrip::UtilNtripClient::kActSendNmea, args); !st) {
    runtime::Log()->WarnTypef(GetPlugID(), "[%s]投递nmea出现异常:%s", rec->id, st.error().text);
  }
}

// The timer callback only counts and queues; the work runs in the request's task group.
void NtripCasterGWProxyAreaSrc::Tick(const RequestPtr& rec) {
  rec->interval_task_cnt.fetch_add(1);
  std::weak_ptr<NtripCasterGWProxyAreaSrc> self = weak_from_this();
  Post(rec, 2, [self, rec] {
    auto s = self.lock();
    if (!s) return;
    if (rec->usecnt.load() > 0) {
      s->SendNmea(rec);
    } else {
      // Unused for longer than the keep: the record, its timer and its client go.
      std::chrono::milliseconds keep;
      bool evict = false;
      {
        // BeginRequestRef looks up and counts under mu_, so with mu_ held here a new user is
        // either already counted, which stops the eviction, or finds the id gone and makes a new
        // record.
        std::lock_guard lk(s->mu_);
        keep = s->idle_keep_;
        foundation::Time last_end;
        {
          std::lock_guard lk2(rec->mu);
          last_end = rec->last_end_t;
        }
        const double idle = foundation::SecondSub(last_end, foundation::Now());
        auto it = s->requestMap_.find(rec->id);
        // idle is in seconds and keep in milliseconds: 30.5 s idle is 30500 and passes a keep of
        // 30000. A zero last_end means that no end has been stamped yet. The last test keeps a
        // late tick of an evicted record from removing a newer record under the same id.
        if (rec->usecnt.load() == 0 && !last_end.IsZero() &&
            idle * 1000 >= static_cast<double>(keep.count()) && it != s->requestMap_.end() &&
            it->second == rec) {
          s->requestMap_.erase(it);
          evict = true;
        }
      }
      // Cleaned up after mu_ is dropped, since closing the client may wait and other requests need
      // the map.
      if (evict) {
        runtime::ObjectPtr client;
        {
          std::lock_guard lk(rec->mu);
          if (rec->timer) rec->timer->Close();
          client = s->TakeClient(*rec);
          if (rec->monitor_recv) {
            runtime::DefaultMonitorCenter().RemoveMonitorRec(rec->monitor_recv.get());
          }
        }
        if (client) (void)Action(client, ntrip::UtilNtripClient::kActClose);
        return;
      }
    }
    // Reached by requests in use and by unused ones still inside the keep, so both appear in the
    // trace.
    const bool online = rec->proxyOnlineStatus.load() == 1;
    double delay = 0;
    {
      std::lock_guard lk(rec->mu);
      delay = rec->Delay(foundation::Now());
    }
    s->Trace([&](foundation::SuperValue& r) {
      r.SetKeyString("id", rec->id);
      r.SetKeyInt("cnt", rec->usecnt.load());
      r.SetKeyInt("refcnt", rec->refcnt.load());
      r.SetKeyInt("online", online ? 1 : 0);
      if (online) r.SetKeyDouble("delaysecs", delay);
    });
  });
}

// Returns 1 when the last user left, 0 when others remain, and -1 for an unknown id or an end
// without a begin.
int NtripCasterGWProxyAreaSrc::EndRequestRef(const std::string& id, const std::string&) {
  RequestPtr rec = FindRequest(id);
  if (!rec) {
    runtime::Log()->WarnTypef(GetPlugID(), "[%s]对应的请求不存在!", id);
    return -1;
  }
  const std::int32_t before = rec->usecnt.fetch_sub(1);
  if (before == 1) {
    {
      std::lock_guard lk(rec->mu);
      // Starts the idle time that Tick compares with the keep.
      rec->last_end_t = foundation::Now();
    }
    std::weak_ptr<NtripCasterGWProxyAreaSrc> self = weak_from_this();
    // The client is stopped but stays in the record, so a user who comes back before the eviction
    // opens the same one again through CheckConn.
    Post(rec, 4, [self, rec] {
      if (auto s = self.lock()) s->StopClient(rec);
    });
    return 1;
  }
  if (before > 1) return 0;
  runtime::Log()->WarnTypef(GetPlugID(), "[%s]计数异常, 返回值:%d, 当前计数:%d", id, before - 1,
                            rec->usecnt.load());
  // An end without a matching begin is refused, so the count stays at zero and the
  // id can go live again.
  rec->usecnt.fetch_add(1);
  return -1;
}

void NtripCasterGWProxyAreaSrc::StopClient(const RequestPtr& rec) {
  runtime::ObjectPtr client;
  {
    std::lock_guard lk(rec->mu);
    // A new user may have begun while this task was queued; stopping then would cut off a live
    // request.
    if (!rec->proxyConn || rec->usecnt.load() > 0) return;
    client = rec->proxyConn;
    SetOpera(*rec, client, 2);
  }
  (void)Action(client, ntrip::UtilNtripClient::kActStop);
}

// The caller must close the returned client after dropping the lock. Null means there was none,
// and then no operation text is written.
runtime::ObjectPtr NtripCasterGWProxyAreaSrc::TakeClient(RequestRec& rec) {  // under rec.mu
  if (!rec.proxyConn) return nullptr;
  runtime::ObjectPtr client = std::move(rec.proxyConn);
  rec.proxyConn.reset();
  SetOpera(rec, client, 9);
  // Reset here because the disconnect event of a released client is dropped by OnClientEvent and
  // would leave the status at online.
  rec.proxyOnlineStatus.store(0);
  return client;
}

// Tied to the id alone: it neither needs nor starts a request, so the caller begins the request
// separately.
foundation::Status NtripCasterGWProxyAreaSrc::Subscribe(const std::string& id,
                                                        const std::any& subscriber_id,
                                                        const runtime::SubscribeCbFunc& callback) {
  ex_->SubscribeChannel(id, subscriber_id, callback);
  return {};
}

foundation::Status NtripCasterGWProxyAreaSrc::UnSubscribe(const std::string& id,
                                                          const std::any& subscriber_id) {
  ex_->UnsubscribeChannel(id, subscriber_id);
  return {};
}

std::size_t NtripCasterGWProxyAreaSrc::RequestCount() const {
  std::lock_guard lk(mu_);
  return requestMap_.size();
}

std::string NtripCasterGWProxyAreaSrc::String() const {
  return foundation::Sprintf("request cnt:%d\r\n", static_cast<int>(RequestCount()));
}

// Gives a nil value for an unknown id. The record's fields are read together under its lock, while
// the client is asked for its text after the lock is dropped.
foundation::SuperValue NtripCasterGWProxyAreaSrc::RequestStatus(const std::string& id) const {
  RequestPtr r = FindRequest(id);
  if (!r) return {};
  foundation::SuperValue v = foundation::NewSVObject();
  runtime::ObjectPtr client;
  const bool online = r->proxyOnlineStatus.load() == 1;
  {
    std::lock_guard lk(r->mu);
    client = r->proxyConn;
    v.SetKeyString("id", r->id);
    v.SetKeyString("start", foundation::DateTimeString2(r->start_t));
    v.SetKeyString("posi", foundation::Sprintf("%.4f %.4f", r->lng, r->lat));
    v.SetKeyInt("cnt", r->usecnt.load());
    v.SetKeyInt("refcnt", r->refcnt.load());
    v.SetKeyString("area", r->configRec ? r->configRec->Caption() : std::string());
    v.SetKeyString("connstring", foundation::MaskSecretValue(r->connstring));
    v.SetKeyString("recv", r->monitor_recv ? r->monitor_recv->SpeedSize() : std::string());
    // Shown as 0.00 while offline, since the age of the last block would then just keep growing.
    v.SetKeyString("delay",
                   foundation::Sprintf("%.2f (s)", online ? r->Delay(foundation::Now()) : 0.0));
    v.SetKeyInt("proxyOnlineStatus", online ? 1 : 0);
    v.SetKeyString("proxyLastOperaHint", r->proxyLastOperaHint);
  }
  std::string lastdis;
  // Without a client the cast gives null and the text stays empty.
  if (auto* gs = dynamic_cast<foundation::IGetString*>(client.get())) {
    lastdis = gs->GetString(ntrip::UtilNtripClient::kStrLastDis, {});
  }
  v.SetKeyString("last-dis-info", lastdis);
  v.SetKeyInt("interval-n", r->interval_cnt.load());
  v.SetKeyInt("interval-task-n", r->interval_task_cnt.load());
  v.SetKeyString("cnt-n", foundation::Sprintf("%d, %d, %d, %d", r->cnt[1].load(),
                                              r->cnt[2].load(), r->cnt[3].load(),
                                              r->cnt[4].load()));
  return v;
}

// The status action that fills a request's page makes its client's receive counter on first use,
// for that page only.
plugin::HttpStatusReads NtripCasterGWProxyAreaSrc::ReadOnlyStatus() const {
  // These are the type values that OnHttpStatus branches on, so the two must be kept in step.
  static constexpr std::int64_t kReads[] = {1, 2, 3, 4, 99};
  return {kReads, {}};
}

plugin::HttpAnswer NtripCasterGWProxyAreaSrc::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  if (type == 1) {
    const double delaysecs = rec.QryAsFloat64("delaysecs", 0);
    const int online = rec.QryAsInt("online", 0);
    const int bug = rec.QryAsInt("bug", 0);
    std::vector<RequestPtr> list;
    {
      // The records are copied out so that mu_ is not held while each one is locked; RequestStatus
      // below takes mu_ itself.
      std::lock_guard lk(mu_);
      for (const auto& [id, r] : requestMap_) list.push_back(r);
    }
    struct Row {
      foundation::Time start;
      std::string id;
    };
    std::vector<Row> rows;
    const foundation::Time now = foundation::Now();
    for (const auto& r : list) {
      const bool up = r->proxyOnlineStatus.load() == 1;
      const int users = r->usecnt.load();
      double delay = 0;
      Row row;
      {
        std::lock_guard lk(r->mu);
        delay = r->Delay(now);
        row = {r->start_t, r->id};
      }
      bool listed = true;
      if (bug == 1) {
        // Lists requests that have users but no connection, and connected ones without data for
        // over 5 seconds: online with a delay of 6.2 is listed, with 1.0 it is not.
        listed = (users > 0 && !up) || (up && delay > kBugDelaySecs);
      } else {
        // Zero switches a filter off. delaysecs=3 drops a row with delay 1.2; online=2 keeps rows
        // with at least two users and also any connected one.
        if (delaysecs > 0 && delay < delaysecs) listed = false;
        if (online > 0 && !(users >= online || up)) listed = false;
      }
      if (listed) rows.push_back(std::move(row));
    }
    // Oldest first, with the id breaking ties so that the order does not depend on the map. Rows
    // hold copies, so sorting needs no record lock.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      if (!(a.start == b.start)) return a.start.Before(b.start);
      return a.id < b.id;
    });
    foundation::SuperValue arr = foundation::NewSVArray();
    int sn = 0;
    for (const auto& r : rows) {
      if (sn >= 300) break;
      foundation::SuperValue st = RequestStatus(r.id);
      // A request evicted since the list was copied is left out and uses up no serial number.
      if (st.IsNil()) continue;
      foundation::SuperValue row = arr.AppendObject();
      row.SetKeyInt("sn", ++sn);
      st.Range([&](std::string_view name, const foundation::SuperValue& val) {
        row.SetKeyValue(name, val.Variant());
        return true;
      });
    }
    net::JSON2Table(rec.RespW, "", arr.AsJSONBytes(true));
  } else if (type == 2) {
    rec.ResponseText(ex_->StatusString());
  } else if (type == 3) {
    const std::string id = rec.QryAsString("id", "");
    foundation::SuperValue st = RequestStatus(id);
    if (st.IsNil()) {
      rec.ResponseJSONValues("code", -1, "msg", "找不到对应的请求ID");
      return {};
    }
    // The record is looked up again and may have gone since RequestStatus. The page then shows the
    // fields already gathered, without those of the client.
    RequestPtr r = FindRequest(id);
    runtime::ObjectPtr client;
    if (r) {
      std::lock_guard lk(r->mu);
      client = r->proxyConn;
    }
    // The client adds its own fields to the same object before it is printed.
    if (client) {
      const foundation::Var args[] = {foundation::Var(st)};
      (void)Action(client, ntrip::UtilNtripClient::kActStatus, args);
    }
    if (rec.QryAsInt("showtext", 0) == 1) {
      rec.ResponseText(st.AsJSONStringEx(false, true));
    } else {
      net::JSON2TableRec(rec.RespW, "", st.AsJSONBytes(true));
    }
  } else if (type == 4) {
    rec.ResponseText(ex_->ChannelDetails(10));
  } else if (type == 99) {
    const ntrip::UtilNtripClientCounts c = ntrip::UtilNtripClientPoolCounts();
    foundation::SuperValue v = foundation::NewSVObject();
    std::string last_dis;
    {
      // Closed before RequestCount is called below, as that takes mu_ too.
      std::lock_guard lk(mu_);
      last_dis = last_dis_info_;
    }
    v.SetKeyInt("request-n", static_cast<std::int64_t>(RequestCount()));
    v.SetKeyString("last-dis", last_dis);
    v.SetKeyString("ex", ex_->StatusString());
    v.SetKeyString("ex-desc", "数据下发通道(src->ntrip-session)");
    // Busy is what was taken from the pool and not yet given back: get 7 and back 5 show busy 2.
    v.SetKeyString("utils-ntrip-clt-pool-info",
                   foundation::Sprintf("new:%d, get:%d, back:%d, busy:%d", c.made, c.get, c.back,
                                       c.get - c.back));
    v.SetKeyString("now", foundation::NowString());
    net::JSON2TableRec(rec.RespW, "", v.AsJSONBytes(true));
  } else {
    std::string html;
    // The links that end in "id=" expect the user to append a request id.
    const std::pair<const char*, const char*> links[] = {
        {"status?type=99", "status"},
        {"status?type=1&delaysecs=0&online=0&bug=1", "request-list"},
        {"status?type=2&id=", "ex-status"},
        {"status?type=3&showtext=1&id=", "request-id"},
    };
    for (const auto& [href, text] : links) {
      html += foundation::Sprintf("<div><a href=\"%s\">%s</a></div>", href, text);
    }
    net::ResponseBodyHtml(rec.RespW, html);
  }
  return {};
}

plugin::HttpAnswer NtripCasterGWProxyAreaSrc::OnHttpDo(plugin::PlgHttpRec& rec) {
  // shared_from_this requires that a shared_ptr already owns the source; the action gets a weak
  // reference and so does not prolong its life.
  return GwSrcTestAction(rec, std::weak_ptr<ICasterGwMpSrc>(shared_from_this()));
}

foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWProxyAreaSrcFunc(
    runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<NtripCasterGWProxyAreaSrc>();
  if (!args.empty()) {
    // The first argument names the plug if it holds exactly a std::string. Another type leaves the
    // id unset without an error, and further arguments are ignored.
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  return runtime::ObjectOwner(p);
}

}  // namespace gateway
