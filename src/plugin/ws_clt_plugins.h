#pragma once
// The two plug-ins on the WebSocket topic client:
// - ProjWsCltExPlug ("net.wsclt.ex") bridges a remote topic server into the local plug-in
//   world. Local plug-ins subscribe on its hub; every topic but "*" is subscribed once on the
//   server however many local subscribers it has, and dropped there when the last one leaves.
//   Server messages go to the local subscribers; data given to the plug-in is published.
// - ProjWsCltTestPlug ("net.wsclt.test") load-tests a topic server: many clients, each on
//   one random topic, publishing random texts for a fixed time. A test is bounded in clients,
//   message size, pause and duration, and every client ends by itself.
//
// Threading: configuration and release from the loader's task; each topic client runs its
// connection loop on a thread of its own, which the plug-in joins when it is released or
// destroyed; the hub delivers to local subscribers on its own pool.
#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "net/ws_topic_client.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"
#include "runtime/monitor.h"
#include "runtime/registry.h"

namespace plugin {

class ProjWsCltExPlug : public PlgBase,
                        public foundation::IReloadConf,
                        public runtime::IObjectNotify,
                        public runtime::ISubscribe,
                        public runtime::IUnSubscribe,
                        public ISendKVs,
                        public IDispatchData,
                        public IHttpStatus,
                        public IHttpDo,
                        public std::enable_shared_from_this<ProjWsCltExPlug> {
 public:
  static constexpr std::string_view kTypeKey = "net.wsclt.ex";

  ProjWsCltExPlug();
  ~ProjWsCltExPlug() override;

  // "request-attach", "url"; never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2: configuration ("非法的JSON配置" when not a SuperValue); 1: release.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  void SubscribeChannel(const std::string& topic, const std::any& subscriber_id,
                        const runtime::SubscribeCbFunc& callback) override;
  bool UnsubscribeChannel(const std::string& topic, const std::any& subscriber_id) override;
  // One value: published as it is; name/value pairs: one JSON object.
  foundation::Status SendKVs(std::string_view topic, std::span<const std::any> values) override;
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  // "action" 1 asks the client to disconnect.
  HttpAnswer OnHttpDo(PlgHttpRec& rec) override;
  foundation::Status Close() override;

  std::shared_ptr<net::WsHttpClt> Client() const;
  int ConnN() const { return conn_n_.load(); }
  int RequestAttach() const { return request_attach_.load(); }

 private:
  void MakeClient(const std::string& url);
  void DoRelease();

  std::shared_ptr<runtime::SubscribeCenter> ex_;
  std::atomic<int> conn_n_{0};
  std::atomic<int> request_attach_{0};
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_send_;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_recv_;
  mutable std::mutex mu_;  // the members below
  std::shared_ptr<net::WsHttpClt> wsclt_;
  std::jthread loop_;
};

class ProjWsCltTestPlug : public PlgBase,
                          public foundation::IReloadConf,
                          public runtime::IObjectNotify,
                          public IHttpStatus,
                          public IHttpDo,
                          public std::enable_shared_from_this<ProjWsCltTestPlug> {
 public:
  static constexpr std::string_view kTypeKey = "net.wsclt.test";
  // Bounds of one test: a test asks the server for work, not the machine it runs on.
  static constexpr int kMaxClients = 1000;
  static constexpr int kMaxTopics = 100000;
  static constexpr int kMaxDataChars = 1 << 20;
  static constexpr int kMaxSecs = 24 * 3600;
  static constexpr int kMinSleepMs = 1;

  struct Params {
    std::string url;
    int client_n = 100;
    int topic_n = 100;
    int data_n = 1024;
    int secs = 60;
    int sleep_ms = 100;
  };

  ProjWsCltTestPlug();
  ~ProjWsCltTestPlug() override;

  // "url"; "do" starts a test with its members.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2: configuration; 1: marks the plug-in released and ends every running test's clients
  // without waiting for them.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  // "action" 1 starts a test from the query's parameters.
  HttpAnswer OnHttpDo(PlgHttpRec& rec) override;

  // "缺少url" when neither the parameters nor the configuration name a server.
  foundation::Status StartTest(Params p);
  // Waits for every client of every test started so far to end.
  void WaitTests();
  // Ends every running test now: their clients stop and their threads finish.
  void EndTests();

  std::uint32_t OnlineN() const { return online_n_.load(); }
  std::uint32_t StartN() const { return start_n_.load(); }
  std::uint32_t StopN() const { return stop_n_.load(); }
  // Test messages: {"text", "t", "__topic"}; topics: 24 upper-case hexadecimal digits.
  static std::string MakeTopic();
  static foundation::SuperValue MakeMessage(const std::string& topic, int data_n);

 private:
  std::atomic<std::uint32_t> online_n_{0};
  std::atomic<std::uint32_t> start_n_{0};
  std::atomic<std::uint32_t> stop_n_{0};
  std::atomic<std::int64_t> test_dura_secs_{0};
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_send_;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_recv_;
  // The threads of the running tests, shared with them: each client's thread counts itself out
  // when it has finished, so none is left to join.
  struct Runs {
    std::mutex mu;
    std::condition_variable cv;
    bool ending = false;  // every test ends now
    int running = 0;
  };
  const std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  mutable std::mutex mu_;  // the member below
  std::string url_;
};

foundation::Result<runtime::ObjectOwner> CreateProjWsCltExPlugFunc(runtime::CreateArgs args);
foundation::Result<runtime::ObjectOwner> CreateProjWsCltTestPlugFunc(runtime::CreateArgs args);

}  // namespace plugin
