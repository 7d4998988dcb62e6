#pragma once
// NtripCasterGWProxyAreaSrc ("ntrip.caster.gw.proxy.area.src"): a position-driven source that
// serves each request from the upstream NTRIP caster of the first configured area (a polygon
// of longitude/latitude points) that contains the request's position. Each live request has
// one pooled upstream client ("utils.ntrip.clt"): its position goes up after every connect and
// every 10 s, and every upstream block is published on the source's own hub under the request
// id, where the handlers' sessions are subscribed.
//
// A request whose last user left is kept for a minute (a returning rover reuses its client),
// then its record, timer and client are let go, so moving rovers and load tests leave nothing.
//
// Threading: the ICasterGwMpSrc calls come from the rovers' tasks and return at once; a
// request's connection checks, sends, ticks and stops run in order on DefaultWorkers() grouped
// by the request record; client events arrive on the client's own tasks.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "gateway/gw_mp_src.h"
#include "gnss/geodesy.h"
#include "gnss/nmea.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace gateway {

// One configured area; reloads replace records as a whole.
struct ProxyArea {
  std::string id;
  std::string caption;
  bool hasArea = false;  // a valid polygon was given
  gnss::Polygon area;
  std::string areaRawStr;
  std::string connstring;
  int loadflag = 0;

  // "%s(%s)" of id and caption, or the id alone.
  std::string Caption() const;
};
using ProxyAreaPtr = std::shared_ptr<const ProxyArea>;

class NtripCasterGWProxyAreaSrc : public plugin::PlgBase,
                                  public foundation::IReloadConf,
                                  public runtime::IObjectNotify,
                                  public plugin::IHttpStatus,
                                  public plugin::IHttpDo,
                                  public ICasterGwMpSrc,
                                  public std::enable_shared_from_this<NtripCasterGWProxyAreaSrc> {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.caster.gw.proxy.area.src";
  static constexpr std::string_view kClientTypeKey = "utils.ntrip.clt";

  NtripCasterGWProxyAreaSrc();
  ~NtripCasterGWProxyAreaSrc() override;

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;
  plugin::HttpAnswer OnHttpDo(plugin::PlgHttpRec& rec) override;

  int BeginRequestRef(const std::string& id, const gnss::NMEA& nmea,
                      const std::string& session_id) override;
  int EndRequestRef(const std::string& id, const std::string& session_id) override;
  foundation::Status Subscribe(const std::string& id, const std::any& subscriber_id,
                               const runtime::SubscribeCbFunc& callback) override;
  foundation::Status UnSubscribe(const std::string& id, const std::any& subscriber_id) override;

  // "request cnt:%d\r\n" of the request records.
  std::string String() const;
  std::size_t RequestCount() const;
  // The first area (configuration order) whose polygon holds the point; null when none.
  ProxyAreaPtr ChooseArea(double lng, double lat) const;
  // The status keys of one request (null when there is no such record).
  foundation::SuperValue RequestStatus(const std::string& id) const;
  std::shared_ptr<runtime::SubscribeCenter> Hub() const { return ex_; }

  // Tests shorten the 10 s send period and the one-minute keep of an unused request.
  void ConfigTimings(std::chrono::milliseconds tick, std::chrono::milliseconds idle_keep);

 private:
  struct RequestRec;
  using RequestPtr = std::shared_ptr<RequestRec>;

  RequestPtr FindRequest(const std::string& id) const;
  void Post(const RequestPtr& rec, int counter_index, std::function<void()> fn);
  void CheckConn(const RequestPtr& rec);
  void SendNmea(const RequestPtr& rec);
  void Tick(const RequestPtr& rec);
  void StopClient(const RequestPtr& rec);
  // Forgets the record's client (operation 9) and gives it for closing; under the record's lock.
  runtime::ObjectPtr TakeClient(RequestRec& rec);
  void OnClientEvent(const RequestPtr& rec, const runtime::ObjectPtr& client, int code,
                     std::span<const std::any> args);
  foundation::Status CreateProxyConn(const ProxyArea& area,
                                     const std::function<void(const runtime::ObjectPtr&)>& got);
  void Trace(const plugin::ReportFill& fill);
  void SetOpera(RequestRec& rec, const runtime::ObjectPtr& client, int op);

  std::shared_ptr<plugin::InnerEx> trace_o_;
  std::shared_ptr<runtime::SubscribeCenter> ex_;
  mutable std::mutex mu_;  // the members below
  std::unordered_map<std::string, RequestPtr> requestMap_;
  std::map<std::string, ProxyAreaPtr> lstConf_;
  std::vector<ProxyAreaPtr> lstConfSorted_;
  std::string last_dis_info_;
  std::chrono::milliseconds tick_{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_keep_{std::chrono::minutes(1)};
};

foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWProxyAreaSrcFunc(
    runtime::CreateArgs args);

}  // namespace gateway
