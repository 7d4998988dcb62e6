/*
 * Answers sky-plot requests by passing them to another plug-in over channels and matching the
 * answers by a random key. RequestSKyPlot stores a request, makes room for it, starts its drop
 * timer and posts it; OnSkyPlotResp finds it again by key and runs its respfn, which marks the
 * text and calls done. reqlst finds requests by key, while pending_ orders the unanswered ones by
 * age. Each request's own mutex decides whether its answer or its removal came first. Navigation
 * data from the input link is passed on to the same plug-in.
 */
#include "analysis/plg_skyplot_v2.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/calc_common.h"
#include "analysis/skyplot_request.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "net/json_pages.h"
#include "plugin/plug_creator.h"
#include "plugin/reload_notice.h"
#include "runtime/logger.h"
#include "runtime/time_wheel.h"
#include "runtime/workers.h"

namespace analysis {
namespace {

constexpr int kKeyLen = 24;
constexpr int kErrNoPosition = 20000;
constexpr int kErrRefused = 503;
constexpr std::string_view kNoPosition = "未指定位置";
constexpr std::string_view kWaitTimeOut = "wait time out!";
constexpr std::string_view kRefused = "待应答的星空图请求已达上限(%d), 最早的请求已被取消";
constexpr std::string_view kLink = "<div><a href=\"%s\">%s</a></div>";
// A fixed sample position (lng, lat) for the index page's test link.
constexpr std::string_view kTestLink =
    "do?all=1&lng=116.391350&lat=39.907500&h=0&satids=C01,G01,G02&resp=txt";

// An answer is a text or a byte block, as the channel plug-in delivers it; anything else is
// not an answer.
std::optional<std::string> DataText(const std::any& data) {
  if (const auto* s = std::any_cast<std::string>(&data)) return *s;
  if (const auto* b = std::any_cast<plugin::ByteBlock>(&data)) {
    if (!*b) return std::nullopt;
    return std::string((*b)->begin(), (*b)->end());
  }
  if (const auto* b = std::any_cast<std::vector<std::uint8_t>>(&data)) {
    return std::string(b->begin(), b->end());
  }
  if (const auto* v = std::any_cast<foundation::Var>(&data)) {
    if (const auto* s = v->If<std::string>()) return *s;
    if (const auto* b = v->If<foundation::VarBytes>()) return std::string(b->begin(), b->end());
  }
  return std::nullopt;
}

}  // namespace

foundation::Result<runtime::ObjectOwner> CreatePlgGnssSkyPlotControllerV2Func(
    runtime::CreateArgs args) {
  return plugin::NewPlugWithId<PlgGnssSkyPlotControllerV2>(args);
}

void PlgGnssSkyPlotControllerV2::ConfigWaits(Waits w) {
  // Running timers keep their length. The wait and drop times are read when a request is made, the
  // keep time when its answer arrives.
  std::lock_guard lk(mu_);
  waits_ = w;
}

PlgGnssSkyPlotControllerV2::Waits PlgGnssSkyPlotControllerV2::waits() const {
  std::lock_guard lk(mu_);
  return waits_;
}

foundation::Status PlgGnssSkyPlotControllerV2::ReloadConf(const foundation::SuperValue& conf) {
  SetRealPlg(this);
  std::shared_ptr<plugin::InnerPlug> plug;
  std::shared_ptr<plugin::InnerEx> eph;
  {
    std::lock_guard lk(mu_);
    // Both links are made together on the first configuration and then reused, so existing
    // subscriptions survive a reload.
    if (!skyex) {
      skyex = std::make_shared<plugin::InnerPlug>();
      skyex->ConfigOwnerPlug(this);
      skyex->SetTypeStr(GetPlugID());
      inputEph = std::make_shared<plugin::InnerEx>();
      inputEph->ConfigOwnerPlug(this);
      inputEph->SetTypeStr(GetPlugID());
    }
    plug = skyex;
    eph = inputEph;
    if (conf.Exists("max-pending")) {
      // Zero or a negative number selects the default, and 5000000 is cut to 1000000. The cut is
      // made in 64 bits, before the cast to int could overflow. A configured bound is thus at
      // least 1, so a full pending_ always has a first entry to remove.
      const std::int64_t n = conf.AsInt64("max-pending", 0);
      max_pending_ =
          n > 0 ? static_cast<int>(std::min<std::int64_t>(n, 1'000'000)) : kDefaultMaxPending;
    }
  }
  // The target id is set before the answer channel is subscribed below, so a configuration naming
  // both subscribes at the new plug-in.
  conf.CheckExistsStrFunc("sky-ex.id", [&](const std::string& v) { plug->ConfigInnerPlugId(v); });
  {
    std::lock_guard lk(mu_);
    conf.CheckExistsStrFunc("sky-ex.eph-channel",
                            [&](const std::string& v) { skyex_eph_channel = v; });
    conf.CheckExistsStrFunc("sky-ex.req-channel",
                            [&](const std::string& v) { skyex_req_channel = v; });
  }
  // Stays empty when the key is absent, which leaves the present subscription alone; an empty
  // string that is present counts as a change.
  std::optional<std::string> resp_topic;
  conf.CheckExistsStrFunc("sky-ex.resp-channel", [&](const std::string& v) { resp_topic = v; });
  if (resp_topic) {
    const std::string& topic = *resp_topic;
    std::string old;
    bool changed = false;
    {
      std::lock_guard lk(mu_);
      // Comparing and replacing under one lock means that of two reloads with the same new topic
      // only one goes on to subscribe.
      if (topic != skyex_resp_channel) {
        old = std::exchange(skyex_resp_channel, topic);
        changed = true;
      }
    }
    if (changed) {
      // The reference object stands for this plug-in at the channel plug-in, so the old
      // subscription is found again whatever the callback object is.
      const std::any subscriber(static_cast<const void*>(plug.get()));
      if (!old.empty()) plug->UnSubscribeEx(old, subscriber);
      std::weak_ptr<PlgGnssSkyPlotControllerV2> weak = weak_from_this();
      auto sub = plug->SubscribeEx(
          topic, subscriber,
          [weak](const std::any& sender, const std::string& t, const std::any& subid,
                 const std::any& data, const std::any& tag, bool& stop) {
            auto self = weak.lock();
            if (!self) return true;
            return self->OnSkyPlotResp(sender, t, subid, data, tag, stop);
          });
      if (!sub) {
        runtime::Log()->WarnTypef(GetPlugID(), "订阅应答通道[%s]失败:%s", foundation::MaskSecretValue(topic),
                                  foundation::MaskConfiguredText(sub.error().text));
      }
    }
  }
  // Without this section the navigation input keeps its earlier settings and subscription.
  if (const auto input = conf.ValueByName("input-eph"); !input.IsNil()) {
    std::weak_ptr<PlgGnssSkyPlotControllerV2> weak = weak_from_this();
    (void)eph->ReloadConfAndSubscribe(
        input, [weak](const std::any& sender, const std::string& t, const std::any& subid,
                      const std::any& data, const std::any& tag, bool& stop) {
          auto self = weak.lock();
          if (!self) return true;
          return self->onEphData(sender, t, subid, data, tag, stop);
        });
  }
  return {};
}

runtime::NotifyResult PlgGnssSkyPlotControllerV2::OnObjectNotify(const std::any& /*sender*/, int op,
                                                                 const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    doRelease();
    return runtime::NotifyValue{};
  }
  // Kinds of notice other than release and configuration get an empty value and have no effect.
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  return plugin::ReloadFromNotice(*this, conf);
}

void PlgGnssSkyPlotControllerV2::doRelease() {
  Release();
  std::shared_ptr<plugin::InnerPlug> plug;
  std::shared_ptr<plugin::InnerEx> eph;
  std::string topic;
  {
    // Pointers and topic are copied so that the calls on the links below run without mu_, which
    // the channel callbacks also take.
    std::lock_guard lk(mu_);
    plug = skyex;
    eph = inputEph;
    topic = skyex_resp_channel;
  }
  if (plug) {
    // Uses the same subscriber value as ReloadConf, the address of the link object, since the
    // subscription is found by it. Done before the link is released.
    if (!topic.empty()) plug->UnSubscribeEx(topic, std::any(static_cast<const void*>(plug.get())));
    plug->Release();
  }
  if (eph) eph->Release();
}

bool PlgGnssSkyPlotControllerV2::onEphData(const std::any& sender, const std::string& /*topic*/,
                                           const std::any& /*subscriber_id*/, const std::any& data,
                                           const std::any& tag, bool& /*stop*/) {
  // Forwarding is posted to the group that sendRequest also uses, so navigation data that arrived
  // before a request is passed on before it.
  std::weak_ptr<PlgGnssSkyPlotControllerV2> weak = weak_from_this();
  (void)runtime::DefaultWorkers().PostTaskFunc(GetPlugID(), [weak, sender, data, tag] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<plugin::InnerPlug> plug;
    std::string topic;
    {
      // Link and channel are read when the task runs, so data queued before a reload goes to the
      // newly configured channel.
      std::lock_guard lk(self->mu_);
      plug = self->skyex;
      topic = self->skyex_eph_channel;
    }
    if (plug) plug->DispatchData(topic, sender, data, tag);
  });
  return true;
}

// Creates a request and returns it while the answer is still to come. done runs once, with the
// marked text or with a refusal; it is not called when the request is dropped unanswered, so a
// caller needs its own time limit. Making room may run the done of older requests on the calling
// thread.
std::shared_ptr<SkyPlotRequest> PlgGnssSkyPlotControllerV2::RequestSKyPlot(
    double x, double y, double z, const std::string& satids, bool all, Done done) {
  auto r = std::make_shared<SkyPlotRequest>();
  r->uuid = foundation::RandKeyString(kKeyLen);
  r->reqt = foundation::Now();
  r->x = x;
  r->y = y;
  r->z = z;
  std::weak_ptr<PlgGnssSkyPlotControllerV2> weak = weak_from_this();
  // Called for two outcomes: a refusal, recognised by removeflag, and an answer. It captures the
  // controller weakly and not the request itself, which would otherwise keep itself alive through
  // its own member.
  r->respfn = [weak, satids, all, done = std::move(done)](SkyPlotRequest& req) {
    auto self = weak.lock();
    if (req.removeflag.load() == 1) {
      // Pushed out by newer requests before any answer came.
      int bound = kDefaultMaxPending;
      if (self) {
        std::lock_guard lk(self->mu_);
        bound = self->max_pending_;
      }
      if (done) done(foundation::Fail(foundation::Sprintf(kRefused, bound)));
      return;
    }
    std::string answer;
    {
      std::lock_guard lk(req.mu);
      answer = req.resp;
    }
    if (self) {
      // Leaves the pending set at once, making room for others, but stays in reqlst for the keep
      // time so the status list can still show it.
      self->settle(req);
      const std::string key = req.uuid;
      runtime::AfterExecute(key, self->waits().keep, [weak, key] {
        if (auto s = weak.lock()) s->reqlst.Remove(key);
      });
    }
    // The satellite list is not sent to the other plug-in; filtering and marking happen here, on
    // the returned text and outside the lock.
    std::string marked =
        MarkSkyPlotLines(foundation::ReplaceMultiSpace2One(answer), satids, all).text;
    {
      std::lock_guard lk(req.mu);
      // The raw answer is replaced, so the status list shows the text the caller received.
      req.resp = marked;
    }
    if (done) done(std::move(marked));
  };

  // Stored before it can be chosen as the oldest, so a refusal always finds it to remove.
  reqlst.Set(r->uuid, r);
  // Room for the new request: the oldest pending ones are refused until it fits.
  while (true) {
    std::shared_ptr<SkyPlotRequest> oldest;
    int bound = 0;
    {
      std::lock_guard lk(mu_);
      bound = max_pending_;
      // Testing the size and inserting happen under one lock, so simultaneous requests cannot
      // exceed the bound together. With a bound of 2 and entries 5 and 6 pending, a new request
      // removes 5, refuses it and is stored as 7.
      if (static_cast<int>(pending_.size()) < max_pending_) {
        r->seq = next_seq_++;
        pending_.emplace(r->seq, r);
        break;
      }
      oldest = pending_.begin()->second;
      // Erased while still locked, so two callers making room at once cannot choose the same
      // request. Its own mutex is taken only after mu_ is released; the two are never held
      // together.
      pending_.erase(pending_.begin());
    }
    {
      std::lock_guard lk(oldest->mu);
      // An answer that got in first wins; the loop then looks again.
      if (!oldest->respt.IsZero() || oldest->removeflag.load() == 1) continue;
      oldest->removeflag = 1;
    }
    // Removed from the list before its caller is told, so a late answer with this key finds
    // nothing.
    reqlst.Remove(oldest->uuid);
    settle(*oldest);
    runtime::Log()->WarnTypef(GetPlugID(), kRefused, bound);
    // Runs with no lock held, because respfn takes mu_ itself and done is the caller's code. The
    // flag set above makes it report the refusal.
    oldest->respfn(*oldest);
  }

  const std::string key = r->uuid;
  // Bounds the life of a request whose answer never comes; dropUnanswered leaves it alone if it
  // has been answered by then.
  runtime::AfterExecute(key, waits().drop, [weak, key] {
    if (auto self = weak.lock()) self->dropUnanswered(key);
  });
  // Last step on purpose: an answer may come as soon as this is posted, and by then the request
  // must be findable by its key.
  sendRequest(r);
  return r;
}

void PlgGnssSkyPlotControllerV2::sendRequest(const std::shared_ptr<SkyPlotRequest>& r) {
  std::weak_ptr<PlgGnssSkyPlotControllerV2> weak = weak_from_this();
  // The task holds the request strongly, so it stays valid even if it is removed from both
  // collections while queued.
  auto st = runtime::DefaultWorkers().PostTaskFunc(GetPlugID(), [weak, r] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(r->mu);
      // Refused or dropped before its turn came: nothing goes out and nothing is counted.
      if (r->removeflag.load() == 1 || !r->respt.IsZero()) return;
      // Flag and counter change under the request's lock, so settle cannot see the flag and
      // subtract before the one has been added.
      r->counted = true;
      self->task_n.fetch_add(1);
    }
    std::shared_ptr<plugin::InnerPlug> plug;
    std::string topic;
    {
      std::lock_guard lk(self->mu_);
      plug = self->skyex;
      topic = self->skyex_req_channel;
    }
    if (!plug) return;
    // With key K and position 1.5, 2, 3 the text is "K;1.500000,2.000000,3.000000". The answer
    // must begin with the same key and a semicolon.
    const std::string text = foundation::Sprintf("%s;%.6f,%.6f,%.6f", r->uuid, r->x, r->y, r->z);
    plug->DispatchData(topic, std::any(runtime::ObjectPtr(self)), std::any(text), std::any());
  });
  if (!st) runtime::Log()->WarnTypef(GetPlugID(), "发送星空图请求失败:%s", st.error().text);
}

// Takes a request out of the counter and the pending set. It may run more than once: the exchange
// lets only the first call lower task_n, and erasing an absent seq does nothing. It locks r.mu and
// mu_ in turn, so the caller must hold neither.
void PlgGnssSkyPlotControllerV2::settle(SkyPlotRequest& r) {
  bool was_counted = false;
  {
    std::lock_guard lk(r.mu);
    was_counted = std::exchange(r.counted, false);
  }
  if (was_counted) task_n.fetch_sub(1);
  std::lock_guard lk(mu_);
  pending_.erase(r.seq);
}

// Reached from the drop timer and from an HTTP caller that leaves. An unknown key means the
// request is already gone. respfn is not run, so nothing is reported to done.
void PlgGnssSkyPlotControllerV2::dropUnanswered(const std::string& key) {
  auto found = reqlst.Load(key);
  if (!found) return;
  const std::shared_ptr<SkyPlotRequest> r = *found;
  {
    std::lock_guard lk(r->mu);
    if (!r->respt.IsZero()) return;  // answered: the keeping time removes it
    r->removeflag = 1;
  }
  reqlst.Remove(key);
  settle(*r);
}

// Matches an answer to its request by the text before the first semicolon. For "K;G01 45 120" the
// key is K and the rest is the answer; without a semicolon the whole text is the key and the
// answer is empty. Unknown keys, second answers and answers to removed requests are ignored.
bool PlgGnssSkyPlotControllerV2::OnSkyPlotResp(const std::any& /*sender*/,
                                               const std::string& /*topic*/,
                                               const std::any& /*subscriber_id*/,
                                               const std::any& data, const std::any& /*tag*/,
                                               bool& /*stop*/) {
  const auto text = DataText(data);
  if (!text || text->empty()) return true;
  const auto semi = text->find(';');
  const std::string key = text->substr(0, semi);
  std::string answer = semi == std::string::npos ? std::string() : text->substr(semi + 1);
  auto found = reqlst.Load(key);
  if (!found) return true;
  const std::shared_ptr<SkyPlotRequest> r = *found;
  {
    std::lock_guard lk(r->mu);
    if (!r->respt.IsZero() || r->removeflag.load() == 1) return true;
    r->resp = std::move(answer);
    // A non-zero respt marks the request as answered; from here on neither a drop nor a refusal
    // can claim it.
    r->respt = foundation::Now();
  }
  // Called after the lock is released, because respfn locks the same mutex again.
  if (r->respfn) r->respfn(*r);
  return true;
}

plugin::HttpAnswer PlgGnssSkyPlotControllerV2::OnHttpDo(plugin::PlgHttpRec& rec) {
  const SkyPlotQuery q = ReadSkyPlotQuery(rec);
  if (!q.HasPosition()) {
    ReplyFailure(rec, kErrNoPosition, kNoPosition);
    return {};
  }
  // The caller waits without a handler thread: whichever comes first, the answer or the end of
  // the wait, writes the reply. A caller that leaves takes its request off the pending list.
  auto key = std::make_shared<std::string>();
  std::weak_ptr<PlgGnssSkyPlotControllerV2> weak = weak_from_this();
  // The reply is deferred before the request is made, because an answer or a refusal can come on
  // another task as soon as the request is sent and needs late to complete it.
  auto late = plugin::DeferPlgReply(
      rec, waits().wait, [](plugin::PlgHttpRec& r) { r.ResponseText(kWaitTimeOut); },
      [weak, key] {
        if (auto self = weak.lock()) self->dropUnanswered(*key);
      });
  const auto request = RequestSKyPlot(
      q.x, q.y, q.z, q.satids, q.all, [late, resp = q.resp](foundation::Result<std::string> r) {
        (void)plugin::CompletePlgReply(*late, [r = std::move(r), resp](plugin::PlgHttpRec& out) {
          if (r) {
            ReplySkyPlot(out, resp, *r);
          } else {
            ReplyFailure(out, kErrRefused, r.error().text);
          }
        });
      });
  *key = request->uuid;
  return {};
}

plugin::HttpStatusReads PlgGnssSkyPlotControllerV2::ReadOnlyStatus() const {
  static constexpr std::int64_t kReads[] = {1, 99};
  return {kReads, {}};
}

plugin::HttpAnswer PlgGnssSkyPlotControllerV2::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const std::int64_t type = rec.QryAsInt64("type", 0);
  if (type == 1) {
    // Sorted by request time, oldest first. Lists unanswered requests and also answered ones whose
    // keep time has not run out.
    const auto list = reqlst.ListSorted(
        [](const std::shared_ptr<SkyPlotRequest>& a, const std::shared_ptr<SkyPlotRequest>& b) {
          return a->reqt.Before(b->reqt);
        });
    const foundation::Time now = foundation::Now();
    foundation::SuperValue rows = foundation::NewSVArray();
    for (const auto& r : list) {
      foundation::SuperValue row = foundation::NewSVObject();
      row.SetKeyString("xyz", foundation::Sprintf("%.6f %.6f %.4f", r->x, r->y, r->z));
      std::lock_guard lk(r->mu);
      // An unanswered request is measured up to now, so its time grows with each page load; an
      // answered one shows its final duration. All rows use the same now.
      const foundation::Time end = r->respt.IsZero() ? now : r->respt;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end.Sub(r->reqt));
      row.SetKeyString("consume", foundation::Sprintf("%d(ms)", ms.count()));
      row.SetKeyString("resp",
                       foundation::Sprintf("[%s]%s",
                                           foundation::DateTimeStringForShortShow(
                                               r->respt.IsZero() ? r->respt : r->respt.Local()),
                                           r->resp));
      rows.ArrayAppendValue(foundation::Var(row));
    }
    net::JSON2TableEx(rec.RespW, "", rows.AsJSONBytes(true), foundation::SuperValue());
  } else if (type == 99) {
    foundation::SuperValue page = foundation::NewSVObject();
    // Counts requests sent and not yet settled; those still waiting in the worker queue are not
    // included.
    page.SetKeyInt("task-n", task_n.load());
    page.SetKeyString("now", foundation::DateTimeString(foundation::Now().Local()));
    net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
  } else {
    std::string html;
    html += foundation::Sprintf(kLink, "status?type=99", "status");
    html += foundation::Sprintf(kLink, "status?type=1", "list");
    html += foundation::Sprintf(kLink, kTestLink, "test");
    net::ResponseBodyHtml(rec.RespW, html);
  }
  return {};
}

}  // namespace analysis
