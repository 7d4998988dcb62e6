#pragma once
// PlgGnssRtcmAnalyzerPrint ("gnss.rtcm.analyzer.print"): hands an RTCM 3 byte stream, taken
// from another plug-in through its own input link or by direct delivery, to a GnssRtcmAnalyzer
// that writes what it decodes to the process log. It keeps no results.
//
// Threading: deliveries come from any task; every block is posted to the shared workers in the
// plug-in's own group, so blocks are analysed one at a time in arrival order. A queued block
// holds the plug-in weakly. Made by MakeOwner (the input callback holds it weakly).
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "rtcm/rtcm_analyzer.h"
#include "runtime/registry.h"

namespace analysis {

class PlgGnssRtcmAnalyzerPrint : public plugin::PlgBase,
                                 public plugin::IDispatchData,
                                 public foundation::IReloadConf,
                                 public runtime::IObjectNotify,
                                 public std::enable_shared_from_this<PlgGnssRtcmAnalyzerPrint> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.rtcm.analyzer.print";

  PlgGnssRtcmAnalyzerPrint() = default;
  ~PlgGnssRtcmAnalyzerPrint() override = default;

  // "input": the own input link (made on first use) is configured from it and subscribed to
  // its "topic". Never an error.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2: reconfigure (a SuperValue, else "非法的JSON配置"); 1: release, which also drops the
  // input subscription and the link's target.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // Byte blocks are queued for the analyzer, other data ignored; after release
  // "插件已经被释放!".
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);

  // The input link; null before the first configuration.
  std::shared_ptr<plugin::InnerEx> InputLink() const;

 private:
  void analyse(const plugin::ByteBlock& block);  // on the plug-in's worker group

  mutable std::mutex mu_;
  std::shared_ptr<plugin::InnerEx> inputEx;
  std::unique_ptr<rtcm::GnssRtcmAnalyzer> rtcm_Ana;
};

foundation::Result<runtime::ObjectOwner> CreatePlgGnssRtcmAnalyzerPrintFunc(runtime::CreateArgs args);

}  // namespace analysis
