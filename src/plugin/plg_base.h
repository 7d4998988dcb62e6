#pragma once
// PlgBase: the base that the current generation of plug-in types derives from. It gives a
// plug-in its id, its serial (DNA), its release flag and up to three links to other plug-ins:
// an input and an output link (InnerEx) and a status output link (InnerOutput), each made by
// the first configuration that carries it. The plug-in calls the Reload... operations from its
// own configuration handler with the members it chooses ("input", "output", "status-o").
//
// Ownership: the base owns its links; a link only refers to its target. Links are handed out
// as shared_ptr so that a task delivering through one keeps it while a release detaches it.
// Threading: configuration and release from the loader's caller's task; the link accessors
// and the identity from any task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/inner_ex.h"
#include "plugin/inner_output.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace plugin {

class PlgBase : public runtime::Object,
                public IPlugin_SetID,
                public IPlugin_GetPlugID,
                public IPlugin_IsRelease,
                public foundation::ICloser {
 public:
  PlgBase() = default;
  PlgBase(const PlgBase&) = delete;
  PlgBase& operator=(const PlgBase&) = delete;

  std::string String() const { return GetPlugID(); }
  // Sets the id and draws the serial when there is none.
  void SetPlugID(std::string_view id) override;
  std::string GetPlugID() const override;
  bool IsRelease() const override { return release_flag_.load() == 1; }
  // Requested by Release: blocking work the plug-in starts on its own tasks (an outside call
  // waiting for its answer) takes it and ends when the plug-in is released, so a release never
  // leaves the plug-in waiting on a peer that does not answer.
  std::stop_token ReleaseToken() const { return release_stop_.get_token(); }
  std::uint32_t CheckDNA();
  std::uint32_t PlugDNA() const { return plug_dna_.load(); }

  // Sets the release flag and releases and detaches the three links (the input and output
  // links drop their subscriptions first). A detached link is never reused.
  void Release();
  foundation::Status Close() override {
    Release();
    return {};
  }

  // Configures the input link (made on first use, owned by RealPlg) and subscribes it to the
  // member "topic" with the callback; the subscription's error is not passed on. No
  // configuration: nothing.
  foundation::Status ReloadInputConf(const foundation::SuperValue& conf,
                                     const runtime::SubscribeCbFunc& callback);
  // Configures the status link (made on first use, owned by RealPlg). No configuration:
  // nothing, no error.
  foundation::Status ReloadStatusOConf(const foundation::SuperValue& conf, const LinkFunc& tick,
                                       const LinkFunc& start, const LinkFunc& stop);
  // Configures the output link (made on first use, without owner); no configuration changes
  // nothing but still makes the link.
  foundation::Status ReloadOutputConf(const foundation::SuperValue& conf);

  // The embedding plug-in, named as owner of the links the base makes; the base itself when
  // not set by the time the input link is made.
  void SetRealPlg(runtime::Object* real);
  runtime::Object* RealPlg() const;

  std::shared_ptr<InnerEx> InputEx() const;
  std::shared_ptr<InnerOutput> StatusOutputEx() const;
  std::shared_ptr<InnerEx> OutputEx() const;

 private:
  mutable std::mutex mu_;
  runtime::Object* real_plg_ = nullptr;
  std::string plug_id_;
  std::atomic<std::uint32_t> plug_dna_{0};
  std::atomic<int> release_flag_{0};
  std::stop_source release_stop_;
  std::shared_ptr<InnerEx> input_ex_;
  std::shared_ptr<InnerOutput> status_output_ex_;
  std::shared_ptr<InnerEx> output_ex_;
};

}  // namespace plugin
