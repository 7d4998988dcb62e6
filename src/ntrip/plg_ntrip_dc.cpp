/*
 * Connects plug-ins to a data centre of NTRIP records: one plug-in owns the centre, another feeds
 * positions into a centre named by id, and a link class finds a single record for a stream.
 * Lookups go from a plug-in id to its data centre and then to the record. Results are cached as
 * weak pointers, so a cache does not keep an unloaded centre alive and the next lookup finds its
 * successor. Searches run without the lock, and the ids are compared again before a result is
 * stored. Both plug-ins share one status page writer.
 */
#include "ntrip/plg_ntrip_dc.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "net/http_rec.h"
#include "net/json_pages.h"
#include "plugin/plug_loader.h"
#include "runtime/workers.h"

namespace ntrip {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kIndexLine = "<div><a href=\"%s\">%s</a></div>";

// The records whose shown name begins with prefix, sorted by that name in byte order.
std::vector<std::pair<std::string, std::shared_ptr<DCNtripSvrPojo>>> Selected(
    const NtripSvrDC* dc, const std::string& prefix) {
  std::vector<std::pair<std::string, std::shared_ptr<DCNtripSvrPojo>>> out;
  if (dc == nullptr) return out;
  // FindPojo gives a shared pointer, so the selected records outlive the walk; one that can no
  // longer be found is skipped.
  dc->Range([&](const std::string& id, DCNtripSvrPojo&) {
    if (auto p = dc->FindPojo(id)) {
      std::string mp = p->MP();
      // Case counts: "RT" selects "RTCM1" but not "rtcm1". An empty prefix selects all records.
      if (mp.starts_with(prefix)) out.emplace_back(std::move(mp), std::move(p));
    }
    return true;
  });
  // Records with equal names come in no fixed order, as std::sort is not stable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The pool faults by itself when it cannot be made.
void WriteGroupStatus(plugin::PlgHttpRec& rec, const std::string& group) {
  rec.RespW->Write(runtime::DefaultWorkers().GroupStatus(group));
}

// The first creation argument is used as the plug-in id if it is a std::string; with no arguments
// or another type the id is left as it was.
template <class Plug>
foundation::Result<runtime::ObjectOwner> MakeWithId(const runtime::CreateArgs& args,
                                                  runtime::Owner<Plug> p) {
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  return runtime::ObjectOwner(std::move(p));
}

}  // namespace

// The "type" query value picks the answer, and a missing or unknown one gets the index page. A
// null data centre is allowed and yields empty lists. The group prefix is the plug-in id, so "dc1"
// reads the worker group "dc1_ntripsvr_auth" for type 5.
void WriteNtripDCStatus(plugin::PlgHttpRec& rec, const NtripSvrDC* dc,
                        const std::string& group_prefix) {
  if (rec.RespW == nullptr) return;
  const int type = rec.QryAsInt("type", 0);
  switch (type) {
    case 1: {
      foundation::SuperValue arr = foundation::NewSVArray();
      int sn = 0;
      for (const auto& [mp, p] : Selected(dc, rec.QryAsString("mp", ""))) {
        foundation::SuperValue row = foundation::NewSVObject();
        // Numbered from 1 after filtering and sorting, so a record's number depends on the "mp"
        // filter and does not identify it.
        row.SetKeyInt("sn", ++sn);
        p->OnHttpStatus(row);
        arr.ArrayAppendValue(foundation::Var(row));
      }
      // The same rows go out as raw JSON for json=1 and otherwise as an HTML table.
      if (rec.QryAsInt("json", 0) == 1) {
        rec.RespW->Write(arr.AsJSONBytes(false));
      } else {
        net::JSON2Table(rec.RespW, "", arr.AsJSONBytes(true));
      }
      return;
    }
    case 2: {
      foundation::SuperValue arr = foundation::NewSVArray();
      int sn = 0;
      for (const auto& [mp, p] : Selected(dc, rec.QryAsString("mp", ""))) {
        foundation::SuperValue row = foundation::NewSVObject();
        row.SetKeyInt("sn", ++sn);
        row.SetKeyString("id", mp);
        arr.ArrayAppendValue(foundation::Var(row));
      }
      rec.RespW->Write(arr.AsJSONBytes(false));
      return;
    }
    // These types answer with nothing written; without the cases they would fall through to the
    // index page.
    case 4:
    case 99:
      return;
    case 5:
      WriteGroupStatus(rec, group_prefix + "_ntripsvr_auth");
      return;
    case 6:
      WriteGroupStatus(rec, group_prefix + "_ntripclt_auth");
      return;
    case 7:
      rec.RespW->Write(dc != nullptr ? dc->WarningList() : std::string());
      return;
    default:
      net::ResponseBodyHtml(
          rec.RespW,
          foundation::Sprintf(kIndexLine, "status?type=7", "ntripdc-warninglist") +
              foundation::Sprintf(kIndexLine, "status?type=1&json=0&mp=", "ntripsvr") +
              foundation::Sprintf(kIndexLine, "status?type=2&json=1&mp=", "ntripsvr-simple-json"));
  }
}

// Gives null for an empty id, an unknown plug-in or one that does not offer IGetNtripDC.
std::shared_ptr<NtripSvrDC> FindNtripDCByPlugID(const std::string& id) {
  if (id.empty()) return nullptr;
  runtime::ObjectPtr plug = plugin::FindPluginByID(id);
  auto* get = dynamic_cast<IGetNtripDC*>(plug.get());
  if (get == nullptr) return nullptr;
  // The data centre is a part of the plug-in, so the pointer shares the plug-in's ownership: while
  // a caller holds it, the plug-in stays alive.
  return std::shared_ptr<NtripSvrDC>(plug, &get->GetNtripDC());
}

// ---- data-centre plug-in -------------------------------------------------------------------

void NtripSvrDCPlugin::StartTick() { dc_.StartTick(); }

// A configuration is checked for its type but not applied, and other operations succeed without
// effect.
runtime::NotifyResult NtripSvrDCPlugin::OnObjectNotify(const std::any&, int op,
                                                       const std::any& conf) {
  if (op == runtime::kNotifyConfig && std::any_cast<foundation::SuperValue>(&conf) == nullptr) {
    return foundation::Fail(std::string(kBadConf));
  }
  return runtime::NotifyValue{};
}

// The status types of a data centre's page (both plug-ins write the same page): all reads.
constexpr std::int64_t kDcStatusReads[] = {1, 2, 4, 5, 6, 7, 99};

// The list has to match the switch in WriteNtripDCStatus: a new type belongs here only if it
// changes nothing.
plugin::HttpStatusReads NtripSvrDCPlugin::ReadOnlyStatus() const {
  return {kDcStatusReads, {}};
}

plugin::HttpAnswer NtripSvrDCPlugin::OnHttpStatus(plugin::PlgHttpRec& rec) {
  WriteNtripDCStatus(rec, &dc_, PlugId());
  return {};
}

std::string NtripSvrDCPlugin::String() const {
  return foundation::Sprintf("NtripSvrDCPlugin-%p", static_cast<const void*>(this));
}

// ---- position plug-in -----------------------------------------------------------------------

NtripSvrDCOperaPlugin::~NtripSvrDCOperaPlugin() {
  // The input link was given a raw pointer to this plug-in as its owner, so it is released before
  // that pointer goes stale.
  std::lock_guard lk(mu_);
  if (updateInput_) updateInput_->Release();
}

// The input link is made at the first non-nil configuration and reused afterwards. It is copied
// under mu_ and configured outside it, since its callback ends in FindNtripDC, which locks mu_
// too.
foundation::Status NtripSvrDCOperaPlugin::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  std::shared_ptr<plugin::InnerEx> link;
  {
    std::lock_guard lk(mu_);
    if (!updateInput_) {
      updateInput_ = std::make_shared<plugin::InnerEx>();
      updateInput_->ConfigOwnerPlug(this);
    }
    link = updateInput_;
  }
  (void)link->ReloadConf(conf.ValueByName("update-input"));
  const foundation::SuperValue topic = conf.ValueByPath("update-input.topic");
  if (!topic.IsNil()) {
    // This plug-in owns the link, so a strong pointer in the subscription would keep both alive.
    std::weak_ptr<NtripSvrDCOperaPlugin> weak = weak_from_this();
    (void)link->Subscribe(topic.String(),
                          [weak](const std::any& sender, const std::string& t, const std::any& subid,
                                 const std::any& data, const std::any& tag, bool& stop) {
                            auto self = weak.lock();
                            return self ? self->OnUpdateRecv(sender, t, subid, data, tag, stop)
                                        : true;
                          });
  }
  // A missing "dc" keeps the current centre, while an empty one clears the id, after which
  // FindNtripDC gives null. The held pointer is dropped only if the id differs, so an identical
  // reload costs no new search.
  if (!conf.ValueByName("dc").IsNil()) {
    std::lock_guard lk(mu_);
    if (std::string id = conf.StringByName("dc", ""); id != dcid_) {
      dcid_ = std::move(id);
      dc_.reset();
    }
  }
  return {};
}

runtime::NotifyResult NtripSvrDCOperaPlugin::OnObjectNotify(const std::any&, int op,
                                                            const std::any& conf) {
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

// Returns the held data centre while it lives and otherwise searches by id without the lock.
std::shared_ptr<NtripSvrDC> NtripSvrDCOperaPlugin::FindNtripDC() {
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (auto held = dc_.lock()) return held;
    id = dcid_;
  }
  if (id.empty()) return nullptr;
  runtime::ObjectPtr plug = plugin::FindPluginByID(id);
  // A plug-in configured with its own id gets no data centre rather than resolving to itself.
  if (!plug || plug.get() == this) return nullptr;
  auto dc = FindNtripDCByPlugID(id);
  if (!dc) return nullptr;
  std::lock_guard lk(mu_);
  // The id may have been changed during the unlocked search. The result then still serves this
  // call but is not kept, so the next call looks up the new id.
  if (id == dcid_) dc_ = dc;
  return dc;
}

// Updates the position of the record named by "mp". Messages of another type, unknown records and
// a missing data centre are passed over, and the return value is true in each case.
bool NtripSvrDCOperaPlugin::OnUpdateRecv(const std::any&, const std::string&, const std::any&,
                                         const std::any& data, const std::any&, bool&) {
  auto dc = FindNtripDC();
  const auto* v = std::any_cast<foundation::SuperValue>(&data);
  if (!dc || v == nullptr) return true;
  const int lvl = static_cast<int>(v->AsInt64("posi_lvl", 0));
  auto rec = dc->FindPojo(v->StringByName("mp", ""));
  // An equal level may overwrite, a lower one may not: for a record at level 2, an update at 1 is
  // dropped while 2 and 3 go on. A missing "posi_lvl" counts as 0.
  if (!rec || lvl < rec->PosiLvl()) return true;
  // The forms apply in this order, each when present; the last that passes stays.
  if (!v->ValueByName("lng").IsNil()) {
    (void)rec->UpdatePosi(lvl, v->AsFloat64("lng", 0), v->AsFloat64("lat", 0),
                          v->AsFloat64("height", 0));
  }
  // Each form is recognised by its first key alone and its absent partners are read as 0, so a
  // sender has to give all three values together.
  if (!v->ValueByName("x").IsNil()) {
    (void)rec->UpdatePosiXyz(lvl, v->AsFloat64("x", 0), v->AsFloat64("y", 0), v->AsFloat64("z", 0));
  }
  // UpdatePosi takes longitude before latitude, hence "l" is passed ahead of "b".
  if (!v->ValueByName("b").IsNil()) {
    (void)rec->UpdatePosi(lvl, v->AsFloat64("l", 0), v->AsFloat64("b", 0), v->AsFloat64("h", 0));
  }
  return true;
}

plugin::HttpStatusReads NtripSvrDCOperaPlugin::ReadOnlyStatus() const {
  return {kDcStatusReads, {}};
}

plugin::HttpAnswer NtripSvrDCOperaPlugin::OnHttpStatus(plugin::PlgHttpRec& rec) {
  // The shared pointer is held until the page is written, so the centre cannot go away under the
  // raw pointer passed on.
  auto dc = FindNtripDC();
  WriteNtripDCStatus(rec, dc.get(), PlugId());
  return {};
}

// ---- record link ----------------------------------------------------------------------------

foundation::Status DCNtripSvrPlugRec::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  std::lock_guard lk(mu_);
  // A key that is absent keeps its id. The cached record is dropped if either id really changed,
  // which makes Held() return null until Pojo() has searched again.
  bool changed = false;
  if (!conf.ValueByName("dc").IsNil()) {
    const std::string v = conf.StringByName("dc", "");
    changed |= v != dc_id_;
    dc_id_ = v;
  }
  if (!conf.ValueByName("pid").IsNil()) {
    const std::string v = conf.StringByName("pid", "");
    changed |= v != dc_pojo_id_;
    dc_pojo_id_ = v;
  }
  if (changed) dcPojo_.reset();
  return {};
}

// Tries the cached record first and searches when it was never found or has expired. The result is
// read back from the cache, so it is null when the search failed.
std::shared_ptr<DCNtripSvrPojo> DCNtripSvrPlugRec::Pojo() {
  {
    std::lock_guard lk(mu_);
    if (auto p = dcPojo_.lock()) return p;
  }
  (void)CheckFindNtripSvrPojo();
  std::lock_guard lk(mu_);
  return dcPojo_.lock();
}

// Does no search and costs one lock, which suits calls made for each received block.
std::shared_ptr<DCNtripSvrPojo> DCNtripSvrPlugRec::Held() {
  std::lock_guard lk(mu_);
  return dcPojo_.lock();
}

// Copies both ids, searches without the lock and stores the record if the ids are still the same.
// It returns false when the data centre is not found or the ids changed meanwhile.
bool DCNtripSvrPlugRec::CheckFindNtripSvrPojo() {
  std::string dc_id, pid;
  {
    std::lock_guard lk(mu_);
    dc_id = dc_id_;
    pid = dc_pojo_id_;
  }
  auto dc = FindNtripDCByPlugID(dc_id);
  if (!dc) return false;
  auto rec = dc->CheckGetPojo(pid);
  // Tied to the owner plug-in: the record goes with its data centre.
  std::shared_ptr<DCNtripSvrPojo> held(dc, rec.get());
  std::lock_guard lk(mu_);
  // Without this test a slow search for the old ids could overwrite the cache that ReloadConf had
  // just cleared.
  if (dc_id != dc_id_ || pid != dc_pojo_id_) return false;
  dcPojo_ = held;
  return true;
}

foundation::Result<runtime::ObjectOwner> CreateNtripSvrDCPluginFunc(runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<NtripSvrDCPlugin>();
  // The tick starts before MakeWithId sets the id, so code run by it cannot count on the id from
  // the start.
  p->StartTick();
  return MakeWithId(args, std::move(p));
}

// No tick is started here, as this plug-in works on a data centre owned by another.
foundation::Result<runtime::ObjectOwner> CreateNtripSvrDCOperaPluginFunc(runtime::CreateArgs args) {
  return MakeWithId(args, runtime::MakeOwner<NtripSvrDCOperaPlugin>());
}

}  // namespace ntrip
