/*
 * Implements two mount-point handlers that turn a rover's positions into requests on a source
 * plug-in, found by its configured id. One requests data for the rover's own position and renews
 * the request once the rover has moved far enough; the other requests data for the grid cell the
 * rover is in. In both, a position picks a request id, the new request is begun and subscribed,
 * and then the old one is unsubscribed and ended on the source it was made on. The source's data
 * reaches the session through a weakly bound callback. The first keeps its state in the session's
 * tag, the second in a record per session id. Unregistering ends whatever request is still held.
 */
#include "gateway/gw_mp_handlers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "gnss/geodesy.h"
#include "net/json_pages.h"
#include "ntrip/proxy_common.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"

namespace gateway {
namespace {

using Position = std::array<double, 3>;  // lng, lat (deg), height (m) of a session's request

// A session's request and the source it was made on: it is ended there, whatever source the
// handler finds later (a source reloaded under the same name is another one).
struct DirectRequest {
  Position pos;
  std::shared_ptr<ICasterGwMpSrc> src;
};

// The subscriber id of a session or a grid record: its identity.
std::any SubscriberOf(const void* p) { return std::any(p); }

// A source released by either of the ways a plug-in tells it. Requests hold the source they
// were made on, so a released one stays alive and must not be handed out again.
bool SourceReleased(const runtime::Object* o) {
  const auto* r = dynamic_cast<const plugin::IPlugin_IsRelease*>(o);
  // The cast gives null for an object without the interface, so the flag read by PlugIsReleased
  // decides alone there.
  return plugin::PlugIsReleased(o) == 1 || (r != nullptr && r->IsRelease());
}

// Delivers byte blocks to the session; always accepts.
runtime::SubscribeCbFunc SessionCallback(const CltSessionPtr& session) {
  // Held weakly, so a subscription does not keep a closed session alive. Once the session is gone,
  // or when a block is null, the data is dropped and the callback still returns true.
  std::weak_ptr<ICasterGwNtripCltSession> weak = session;
  return [weak](const std::any&, const std::string&, const std::any&, const std::any& data,
                const std::any&, bool&) {
    if (const auto* b = std::any_cast<plugin::ByteBlock>(&data)) {
      if (auto s = weak.lock(); s && *b) s->OnRecvMpSrc(*b);
    }
    return true;
  };
}

// Tells the session which request serves it; its answer is of no concern here.
void TellRequestId(ICasterGwNtripCltSession& session, const std::string& id) {
  const foundation::Var args[] = {foundation::Var(id)};
  (void)session.OperaAction(10, args);
}

// Shared by both handlers: a config notice reloads, a release notice runs the caller's function,
// and any other op succeeds with an empty value. A failed reload is passed back as the notice's
// error.
runtime::NotifyResult Notify(foundation::IReloadConf& self, int op, const std::any& conf,
                             const std::function<void()>& release) {
  if (op == runtime::kNotifyConfig) {
    // The pointer form of any_cast gives null instead of throwing, so a payload of another type
    // ends in the error below.
    const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
    if (sv == nullptr) return foundation::Fail("非法的JSON配置");
    if (auto st = self.ReloadConf(*sv); !st) return std::unexpected(st.error());
  } else if (op == runtime::kNotifyRelease) {
    release();
  }
  return runtime::NotifyValue{};
}

// An empty text leaves the source named earlier in place; a reload cannot clear it this way.
void ReadSrc(const foundation::SuperValue& conf, MpSrcRef& ref) {
  conf.CheckExistsStrFunc("src", [&](std::string_view v) {
    if (!v.empty()) ref.SetId(v);
  });
}

// A number, or 1.0 for a text that is not one.
double KmOr1(const foundation::SuperValue& v) {
  if (v.IsString()) {
    const std::string s = v.String();
    char* end = nullptr;
    // The whole text must be a finite number: "2.5" gives 2.5, while "2.5km" stops at the k and
    // gives 1.0, as do "" and "inf". A negative number passes through unchanged.
    const double d = std::strtod(s.c_str(), &end);
    return (end == s.c_str() || *end != '\0' || !std::isfinite(d)) ? 1.0 : d;
  }
  return v.Float64();
}

}  // namespace

// Longitude comes first, with nine decimals: 120.5 and 30.25 give "120.500000000,30.250000000".
// The id is not stored but rebuilt from the tag's position when a request is ended, so a change of
// format must hold for both uses.
std::string DirectRequestId(double lng, double lat) {
  return foundation::Sprintf("%.9f,%.9f", lng, lat);
}

// --- MpSrcRef --------------------------------------------------------------------------------

bool MpSrcRef::SetId(std::string_view id) {
  std::lock_guard lk(mu_);
  // The same id again keeps the cached source, so a reload that does not change it costs no new
  // lookup.
  if (id == id_) return false;
  id_ = std::string(id);
  cached_.reset();
  return true;
}

std::string MpSrcRef::Id() const {
  std::lock_guard lk(mu_);
  return id_;
}

std::shared_ptr<ICasterGwMpSrc> MpSrcRef::Get(bool (*is_released)(const runtime::Object*)) {
  std::string id;
  runtime::ObjectPtr obj;
  {
    // The lock covers just the copying of the id and the cached object. The release check and the
    // plug-in lookup run without it, so neither can block SetId or Id.
    std::lock_guard lk(mu_);
    if (id_.empty()) return nullptr;
    id = id_;
    obj = cached_.lock();
  }
  // A cached object that has been released is let go, and the id is looked up again; this is how a
  // source reloaded under the same name is picked up.
  if (obj && is_released(obj.get())) obj.reset();
  if (!obj) {
    obj = plugin::FindPluginByID(id);
    if (!obj || dynamic_cast<ICasterGwMpSrc*>(obj.get()) == nullptr) return nullptr;
    std::lock_guard lk(mu_);
    // SetId may have run during the lookup. Caching without this test would tie the old source to
    // the new id.
    if (id_ == id) cached_ = obj;
  }
  auto* src = dynamic_cast<ICasterGwMpSrc*>(obj.get());
  // The result shares ownership of the plug-in object while pointing at its source interface, so a
  // request that holds it keeps the whole plug-in alive.
  return src ? std::shared_ptr<ICasterGwMpSrc>(obj, src) : nullptr;
}

// --- Direct handler --------------------------------------------------------------------------

foundation::Status NtripCasterGWDirectMp::ReloadConf(const foundation::SuperValue& conf) {
  // Running requests are not touched. Each session moves on a later position, when OnNtripData
  // finds a source other than the one in its tag.
  ReadSrc(conf, src_);
  return {};
}

runtime::NotifyResult NtripCasterGWDirectMp::OnObjectNotify(const std::any&, int op,
                                                            const std::any& conf) {
  return Notify(*this, op, conf, [this] { Release(); });
}

std::shared_ptr<ICasterGwMpSrc> NtripCasterGWDirectMp::Source() { return src_.Get(SourceReleased); }

void NtripCasterGWDirectMp::RegisterSession(const CltSessionPtr& session) {
  std::lock_guard lk(mu_);
  // The table holds the session strongly until UnRegisterSession. A second session with the same
  // id takes over the entry.
  sesslst_[session->GetSessionID()] = session;
}

void NtripCasterGWDirectMp::OnNtripData(const CltSessionPtr& session, const gnss::NMEA& nmea) {
  // A sentence without a readable position neither moves the rover nor holds it in place.
  if (!nmea.HasPosi()) return;
  const gnss::LngLatH p = nmea.GetPosi();
  auto src = Source();
  // Without a source the tag stays as it is, so a request already running goes on serving the
  // session.
  if (!src) return;  // the next sentence tries again
  const std::any tag = session->GetTagPtr();
  // Null on the first position, when the tag is empty, and for a tag of another type; both count
  // as no earlier request.
  const auto* old = std::any_cast<DirectRequest>(&tag);
  const std::string id = DirectRequestId(p.lng, p.lat);
  std::string old_id;
  std::shared_ptr<ICasterGwMpSrc> old_src;
  if (old != nullptr) {
    old_id = DirectRequestId(old->pos[0], old->pos[1]);
    old_src = old->src;
    // On a source reloaded since, the request moves to the new one where the rover stands.
    if (old_src == src) {
      // Measured from the position of the last request, not of the last sentence, so slow drift
      // adds up until it reaches the limit.
      const double d = gnss::CalcuDis(old->pos[0], old->pos[1], p.lng, p.lat);
      if (!(d >= kRenewDistanceM)) return;  // less, or not a number
      // With equal ids on one source, the unsubscribe below would name the same id and subscriber
      // as the subscription just made.
      if (old_id == id) return;
    }
  }
  // A move is one step: the new request serves the session before the old one lets it go.
  session->SetTagPtr(std::any(DirectRequest{{p.lng, p.lat, p.h}, src}));
  // Begin comes before subscribe, and the old request goes in reverse, unsubscribe before end, so
  // each subscription lies within the life of its request.
  src->BeginRequestRef(id, nmea, session->GetSessionID());
  (void)src->Subscribe(id, SubscriberOf(session.get()), SessionCallback(session));
  if (old_src) {
    (void)old_src->UnSubscribe(old_id, SubscriberOf(session.get()));
    old_src->EndRequestRef(old_id, session->GetSessionID());
  }
  TellRequestId(*session, id);
}

void NtripCasterGWDirectMp::UnRegisterSession(const CltSessionPtr& session) {
  // This copy of the tag keeps the request's source alive through the calls below, even after the
  // session's own tag is cleared.
  const std::any tag = session->GetTagPtr();
  if (const auto* old = std::any_cast<DirectRequest>(&tag)) {
    const std::string id = DirectRequestId(old->pos[0], old->pos[1]);
    if (old->src) {
      (void)old->src->UnSubscribe(id, SubscriberOf(session.get()));
      old->src->EndRequestRef(id, session->GetSessionID());
    }
    // With the tag empty, a repeated call finds no request and cannot end the same one twice.
    session->SetTagPtr(std::any());
  }
  std::lock_guard lk(mu_);
  auto it = sesslst_.find(session->GetSessionID());
  // Compares the session too, so a newer session registered under the same id keeps its entry.
  if (it != sesslst_.end() && it->second == session) sesslst_.erase(it);
}

std::size_t NtripCasterGWDirectMp::SessionCount() const {
  std::lock_guard lk(mu_);
  return sesslst_.size();
}

plugin::HttpStatusReads NtripCasterGWDirectMp::ReadOnlyStatus() const {
  static constexpr std::int64_t kReads[] = {1};
  return {kReads, {}};
}

// Type 0 answers the count and the time, type 1 the session list; any other type writes nothing.
plugin::HttpAnswer NtripCasterGWDirectMp::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  if (type == 0) {
    foundation::SuperValue v = foundation::NewSVObject();
    v.SetKeyInt("count", static_cast<std::int64_t>(SessionCount()));
    v.SetKeyString("now", foundation::NowString());
    net::JSON2TableRec(rec.RespW, "", v.AsJSONBytes(true));
  } else if (type == 1) {
    std::vector<CltSessionPtr> list;
    {
      // The sessions are copied out so that calls into them and the sorting run without the table
      // lock.
      std::lock_guard lk(mu_);
      for (const auto& [id, s] : sesslst_) list.push_back(s);
    }
    std::vector<std::pair<std::string, std::string>> rows;  // user, session id
    for (const auto& s : list) rows.emplace_back(s->GetNtripClt(), s->GetSessionID());
    std::sort(rows.begin(), rows.end());
    foundation::SuperValue arr = foundation::NewSVArray();
    int sn = 0;
    for (const auto& [user, id] : rows) {
      // The cut comes after sorting, so a long list shows the first 500 by user name, while the
      // count of type 0 is not capped.
      if (sn >= 500) break;
      foundation::SuperValue row = arr.AppendObject();
      row.SetKeyInt("sn", ++sn);
      row.SetKeyString("id", id);
      row.SetKeyString("ntrip", user);
    }
    net::JSON2Table(rec.RespW, "", arr.AsJSONBytes(true));
  }
  return {};
}

// --- Grid handler ----------------------------------------------------------------------------

std::string GridMpSessionWrapper::String() {
  std::lock_guard lk(mu);
  if (auto s = ntripsession.lock()) {
    return foundation::Sprintf("GridMpSession-%s-%s", s->GetNtripClt(), gridid);
  }
  return foundation::Sprintf("GridMpSession-%s", gridid);
}

foundation::Status NtripCasterGWGridMp::ReloadConf(const foundation::SuperValue& conf) {
  ReadSrc(conf, src_);
  const std::pair<std::string_view, std::atomic<double>*> keys[] = {
      {"grid-length-km", &grid_length_km_}, {"grid-max-dis-km", &grid_max_dis_km_}};
  for (const auto& [key, target] : keys) {
    const foundation::SuperValue v = conf.ValueByName(key);
    // A missing or empty value keeps the current setting, but a text that is not a number sets 1
    // km. The targets are atomics because OnNtripData reads them without a lock; a new value takes
    // effect with the next position.
    if (v.IsNil() || v.String().empty()) continue;
    target->store(KmOr1(v));
  }
  return {};
}

runtime::NotifyResult NtripCasterGWGridMp::OnObjectNotify(const std::any&, int op,
                                                          const std::any& conf) {
  return Notify(*this, op, conf, [this] { SetReleaseFlag(1); });
}

std::shared_ptr<ICasterGwMpSrc> NtripCasterGWGridMp::Source() { return src_.Get(SourceReleased); }

// Finds the record of the session's id or makes it, so a position that comes before registration
// works too. A record stays bound to the session that created it: another one with the same id
// gets the same record, with other set to true.
std::shared_ptr<GridMpSessionWrapper> NtripCasterGWGridMp::CheckGet(
    const CltSessionPtr& session, bool* other) {
  const std::string id = session->GetSessionID();
  std::lock_guard lk(mu_);
  auto& slot = lst_[id];
  if (!slot) {
    slot = std::make_shared<GridMpSessionWrapper>();
    slot->id = id;
    slot->ntripsession = session;
  }
  if (other != nullptr) {
    // Lock order is the table's mu_, then a record's mu. Taking mu_ while holding a record's mu
    // could deadlock against this.
    std::lock_guard lk2(slot->mu);
    *other = slot->ntripsession.lock() != session;
  }
  return slot;
}

void NtripCasterGWGridMp::RegisterSession(const CltSessionPtr& session) {
  auto rec = CheckGet(session, nullptr);
  std::lock_guard lk(rec->mu);
  rec->t = foundation::Now();
  // The start time orders the rows of the status list.
  rec->start_t = rec->t;
}

void NtripCasterGWGridMp::OnNtripData(const CltSessionPtr& session, const gnss::NMEA& nmea) {
  if (!nmea.HasPosi()) return;  // no readable position: nothing to move to
  bool other = false;
  auto rec = CheckGet(session, &other);
  if (other) runtime::Log()->WarnTypef(PlugId(), "sessionid(%s)重复", rec->id);
  std::int32_t free = 0;
  // One sentence at a time per record. One that arrives while another is being handled is dropped
  // with a warning, not queued; the guard below frees the record on every return path.
  if (!rec->busytag.compare_exchange_strong(free, 1)) {
    runtime::Log()->WarnTypef(PlugId(), "MpSession[%s]连接被重入", rec->id);
    return;
  }
  struct Unbusy {
    std::atomic<std::int32_t>& tag;
    ~Unbusy() { tag.store(0); }
  } unbusy{rec->busytag};

  const gnss::LngLatH p = nmea.GetPosi();
  // Rovers in the same cell get the same cell id, so their requests carry the same name, whatever
  // their exact positions.
  const ntrip::GridCellId cell = ntrip::CalcuGridIdAndPosi(p.lng, p.lat, grid_length_km_.load());
  auto src = Source();
  std::string gridid;
  double gridlng = 0, gridlat = 0;
  bool same_src = false;
  {
    std::lock_guard lk(rec->mu);
    gridid = rec->gridid;
    gridlng = rec->gridlng;
    gridlat = rec->girdlat;
    // Also true when both are null: no source was held and none is found now. The grid id is then
    // empty, which the distance test below checks for.
    same_src = rec->src == src;
  }
  // On a source reloaded since, the request moves to the new one whatever the distance.
  if (same_src && cell.id == gridid) return;
  if (same_src && !gridid.empty()) {
    const double keep_km = grid_max_dis_km_.load();
    const double d = gnss::CalcuDis(gridlng, gridlat, p.lng, p.lat);
    // Keeps a rover near a cell border from switching back and forth. The distance runs from the
    // held cell's position to the rover: with a limit of 3 km, 2900 m keeps the old cell and 3000
    // m moves. A limit of 0 or less turns this off, and every change of cell moves the request.
    if (keep_km > 0 && d < keep_km * 1000) return;
  }
  // A move is one step: the new cell's request serves the session before the old one lets it
  // go.
  if (src) {
    // The source gets a copy placed at the cell's position, since the request stands for the cell;
    // the rover's own sentence stays unchanged.
    gnss::NMEA copy = nmea.Clone();
    copy.SetLat(cell.lat);
    copy.SetLng(cell.lng);
    // Out-of-range heights are replaced by markers the upstream accepts as "no height".
    const double h = copy.GetHeight();
    // A height of 9000 becomes "-1.00" and one of -300 becomes "-2.00"; exactly 8000 or -200 still
    // passes as it is.
    if (h > 8000 || h < -200) {
      copy.Height = foundation::Sprintf("%.2f", h > 8000 ? -1.0 : -2.0);
      copy.HeightGeoid = "0";
      copy.HeightU = "M";
    }
    // The request is counted under the session id, but the subscriber is the record, since
    // ReleaseRequest has just the record to unsubscribe with.
    src->BeginRequestRef(cell.id, copy, session->GetSessionID());
    (void)src->Subscribe(cell.id, SubscriberOf(rec.get()), SessionCallback(session));
  }
  std::shared_ptr<ICasterGwMpSrc> old_src;
  {
    std::lock_guard lk(rec->mu);
    // Old and new change places in one locked step, and from here gridid holds the old cell's id.
    // With no source found the record becomes empty: the old request is still ended below, and a
    // later position starts afresh.
    old_src = std::exchange(rec->src, src);
    gridid = std::exchange(rec->gridid, src ? cell.id : std::string());
    if (src) {
      rec->gridlng = cell.lng;
      rec->girdlat = cell.lat;
    }
  }
  if (old_src && !gridid.empty()) {
    (void)old_src->UnSubscribe(gridid, SubscriberOf(rec.get()));
    old_src->EndRequestRef(gridid, session->GetSessionID());
  }
  TellRequestId(*session, cell.id);
}

// Takes the request out of the record under its lock and ends it after unlocking, so the source is
// not called with the lock held. A second call finds no source and does nothing.
void NtripCasterGWGridMp::ReleaseRequest(GridMpSessionWrapper& rec) {
  std::shared_ptr<ICasterGwMpSrc> src;
  std::string gridid;
  std::string session_id;
  {
    std::lock_guard lk(rec.mu);
    src = std::move(rec.src);
    rec.src.reset();
    gridid = rec.gridid;
    if (src && !gridid.empty()) rec.gridid.clear();
    session_id = rec.id;
  }
  if (src && !gridid.empty()) {
    (void)src->UnSubscribe(gridid, SubscriberOf(&rec));
    src->EndRequestRef(gridid, session_id);
  }
}

void NtripCasterGWGridMp::UnRegisterSession(const CltSessionPtr& session) {
  const std::string id = session->GetSessionID();
  std::shared_ptr<GridMpSessionWrapper> rec;
  {
    std::lock_guard lk(mu_);
    auto it = lst_.find(id);
    if (it != lst_.end()) rec = it->second;
  }
  if (!rec) {
    runtime::Log()->WarnTypef(PlugId(), "[%s]session不存在", id);
    return;
  }
  // Runs without the table lock, so a slow source does not hold up other sessions. The table may
  // change meanwhile, which is why the entry is looked up again and erased only if it is still
  // this record.
  ReleaseRequest(*rec);
  std::lock_guard lk(mu_);
  auto it = lst_.find(id);
  if (it != lst_.end() && it->second == rec) lst_.erase(it);
}

std::size_t NtripCasterGWGridMp::SessionCount() const {
  std::lock_guard lk(mu_);
  return lst_.size();
}

plugin::HttpStatusReads NtripCasterGWGridMp::ReadOnlyStatus() const {
  static constexpr std::int64_t kReads[] = {1};
  return {kReads, {}};
}

plugin::HttpAnswer NtripCasterGWGridMp::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  if (type == 0) {
    foundation::SuperValue v = foundation::NewSVObject();
    v.SetKeyDouble("grid-l", grid_length_km_.load());
    v.SetKeyDouble("max-dis-l", grid_max_dis_km_.load());
    v.SetKeyInt("count", static_cast<std::int64_t>(SessionCount()));
    v.SetKeyString("now", foundation::NowString());
    net::JSON2TableRec(rec.RespW, "", v.AsJSONBytes(true));
  } else if (type == 1) {
    std::vector<std::shared_ptr<GridMpSessionWrapper>> list;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, r] : lst_) list.push_back(r);
    }
    struct Row {
      foundation::Time start;
      std::string id, gridid, user;
      bool has_user = false;
    };
    std::vector<Row> rows;
    for (const auto& r : list) {
      // Each record is locked just long enough to copy its row, so sorting compares values that
      // can no longer change.
      std::lock_guard lk(r->mu);
      Row row{r->start_t, r->id, r->gridid, {}, false};
      if (auto s = r->ntripsession.lock()) {
        row.user = s->GetNtripClt();
        row.has_user = true;
      }
      rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      // Oldest registration first; equal times fall back to the session id, which keeps the order
      // stable between calls.
      if (!(a.start == b.start)) return a.start.Before(b.start);
      return a.id < b.id;
    });
    foundation::SuperValue arr = foundation::NewSVArray();
    int sn = 0;
    for (const auto& r : rows) {
      if (sn >= 500) break;
      foundation::SuperValue row = arr.AppendObject();
      row.SetKeyInt("sn", ++sn);
      // The id shown here is the grid cell's, not the session's, and is empty while no request is
      // held. The user is left out once the session is gone.
      row.SetKeyString("id", r.gridid);
      if (r.has_user) row.SetKeyString("ntripclt", r.user);
    }
    net::JSON2Table(rec.RespW, "", arr.AsJSONBytes(true));
  }
  return {};
}

// --- Creation --------------------------------------------------------------------------------

namespace {

// The first argument, if it is a std::string, becomes the plug-in id. With no arguments or another
// type, the object is still created and its id is left unset here.
template <class T>
foundation::Result<runtime::ObjectOwner> Make(runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<T>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  return runtime::ObjectOwner(p);
}

}  // namespace

foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWDirectMpFunc(runtime::CreateArgs args) {
  return Make<NtripCasterGWDirectMp>(args);
}
foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWGridMpFunc(runtime::CreateArgs args) {
  return Make<NtripCasterGWGridMp>(args);
}

}  // namespace gateway
