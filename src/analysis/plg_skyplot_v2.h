#pragma once
// PlgGnssSkyPlotControllerV2 ("gnss.skyplot.http.contrller.v2"): answers the sky-plot requests
// of the first sky-plot service by asking an outside sky-plot service through the channels
// (topics) of another plug-in ("sky-ex.id"). Ephemeris data from "input-eph" is forwarded on
// one topic, each request goes out as "KEY;x,y,z" on a second and the answers "KEY;lines" come
// back on a third, matched to the waiting caller by the 24-character key.
//
// Threading: an HTTP request's reply is deferred, so its wait (at most the wait limit) holds no
// handler thread; the answer or the end of the wait writes it. Answers arrive on the channel
// plug-in's delivery task; sending and forwarding run in this plug-in's group on DefaultWorkers, so
// requests and ephemeris data leave in posting order; the drop and removal timers run on the
// default time wheel and hold the plug-in weakly. Made by MakeOwner (callbacks hold it
// weakly).
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/sync_map.h"
#include "foundation/time_text.h"
#include "plugin/inner_ex.h"
#include "plugin/inner_plug.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"

namespace analysis {

// One request sent to the sky-plot service. The fields after uuid/x/y/z change under mu;
// respfn is set before the request is shared and runs once, without mu held.
struct SkyPlotRequest {
  std::atomic<std::uint8_t> removeflag{0};  // 1 once dropped unanswered
  std::string uuid;                         // 24 characters from 0-9A-Z
  foundation::Time reqt;
  double x = 0, y = 0, z = 0;
  std::string resp;        // the answer after marking or filtering
  foundation::Time respt;  // zero until answered
  std::function<void(SkyPlotRequest&)> respfn;

  mutable std::mutex mu;
  bool counted = false;   // raised task_n when it was sent
  std::uint64_t seq = 0;  // order among the pending requests
};

class PlgGnssSkyPlotControllerV2 : public plugin::PlgBase,
                                   public foundation::IReloadConf,
                                   public runtime::IObjectNotify,
                                   public plugin::IHttpDo,
                                   public plugin::IHttpStatus,
                                   public std::enable_shared_from_this<PlgGnssSkyPlotControllerV2> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.skyplot.http.contrller.v2";
  static constexpr int kDefaultMaxPending = 1000;

  // How long a caller waits, an unanswered request is kept, and an answered one stays listed.
  struct Waits {
    std::chrono::milliseconds wait{std::chrono::seconds(40)};
    std::chrono::milliseconds drop{std::chrono::seconds(120)};
    std::chrono::milliseconds keep{std::chrono::seconds(30)};
  };

  PlgGnssSkyPlotControllerV2() = default;
  ~PlgGnssSkyPlotControllerV2() override = default;

  // The paths "sky-ex.id", "sky-ex.eph-channel", "sky-ex.req-channel", "sky-ex.resp-channel"
  // (members of the object "sky-ex"), "input-eph" and "max-pending" (requests waiting for an answer
  // at most; 1000 when absent or not above 0). Never fails; a failed subscription is not reported.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2: reconfigure (a SuperValue, else "非法的JSON配置"); 1: release.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpDo(plugin::PlgHttpRec& rec) override;
  // "type" 1: the request list; 99: task-n and now; else an index page.
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;

  // Shorter waits for tests; each request reads them when it starts.
  void ConfigWaits(Waits w);

  // The outcome a caller of RequestSKyPlot sees: the marked answer, or the refusal text when
  // the request was pushed out by newer ones.
  using Done = std::function<void(foundation::Result<std::string>)>;
  // Makes, stores and sends one request; done runs once, on the answer's task, unless the
  // request is dropped unanswered after the drop time.
  std::shared_ptr<SkyPlotRequest> RequestSKyPlot(double x, double y, double z,
                                                 const std::string& satids, bool all, Done done);
  // The answer callback of the response topic; public so the hand-over can be driven directly.
  bool OnSkyPlotResp(const std::any& sender, const std::string& topic,
                     const std::any& subscriber_id, const std::any& data, const std::any& tag,
                     bool& stop);

  int TaskN() const { return task_n.load(); }
  int RequestCount() const { return reqlst.Count(); }

 private:
  bool onEphData(const std::any& sender, const std::string& topic, const std::any& subscriber_id,
                 const std::any& data, const std::any& tag, bool& stop);
  // Ends a request's pending time: out of the pending set, task_n lowered once when its
  // sending counted it. Idempotent.
  void settle(SkyPlotRequest& r);
  void dropUnanswered(const std::string& key);
  void sendRequest(const std::shared_ptr<SkyPlotRequest>& r);
  void doRelease();
  Waits waits() const;

  std::atomic<std::int32_t> task_n{0};
  std::string skyex_eph_channel;
  std::string skyex_req_channel;
  std::string skyex_resp_channel;
  std::shared_ptr<plugin::InnerEx> inputEph;
  std::shared_ptr<plugin::InnerPlug> skyex;
  foundation::GSyncMapGroup<std::string, std::shared_ptr<SkyPlotRequest>> reqlst;

  mutable std::mutex mu_;  // the channel texts, links, waits and the pending set
  Waits waits_;
  int max_pending_ = kDefaultMaxPending;
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, std::shared_ptr<SkyPlotRequest>> pending_;  // oldest first
};

foundation::Result<runtime::ObjectOwner> CreatePlgGnssSkyPlotControllerV2Func(
    runtime::CreateArgs args);

}  // namespace analysis
