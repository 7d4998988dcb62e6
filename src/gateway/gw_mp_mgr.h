#pragma once
// NtripCasterMPMgr: the gateway's list of mount points. Each record names the mount point's
// handler plug-in, whether the mount point is listed in the source table, its line there, its
// sort number and whether its rovers must send positions (the nmea flag). A default handler
// serves every mount point without a handler of its own, listed or not. Records are made the
// first time a list names them and live as long as the list; later lists change only the keys
// they give.
//
// Threading: lookups and source-table builds come from many receive tasks at once; one lock
// guards the records, the found handlers and the cached table, and it is never held while a
// plug-in is looked up.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/super_value.h"
#include "gateway/gw_mp_handler.h"
#include "runtime/registry.h"

namespace gateway {

struct MpRecConf {
  std::string id;
  std::int64_t showflag = 1;
  std::string srcText;
  std::string mpPluginID;
  std::weak_ptr<runtime::Object> mpPlugin;
  std::int64_t nmeaFlag = 1;
  std::int64_t sn = 999;
};

class NtripCasterMPMgr {
 public:
  // Finds a living plug-in by id (the plug-in group unless a test says otherwise).
  using Finder = std::function<runtime::ObjectPtr(std::string_view id)>;

  NtripCasterMPMgr();
  explicit NtripCasterMPMgr(Finder finder);

  // The gateway's "sourcetable" value: an array of records, or an object with
  // "default-mp-plugin" and "list" (an array, or an object whose member values are records).
  void ReloadConf(const foundation::SuperValue& conf);
  // The handler of the mount point, else the default handler, else none.
  CasterGwMpPtr GetMpPlugin(const std::string& mountpoint);
  // -1 without a record, 1 when its nmea flag is 1, else 0.
  int IsNMEA(const std::string& mountpoint) const;
  // The source-table body: shown records by sort number, then id; cached until the next list.
  std::string GetSourceTableText();
  std::string DefaultMpPluginId() const;

 private:
  void LoadList(const foundation::SuperValue& list);
  // The held handler when it lives and is not released; else a fresh lookup by id (kept when
  // it is a handler).
  CasterGwMpPtr Resolve(std::weak_ptr<runtime::Object>& held, const std::string& id);

  Finder finder_;
  mutable std::mutex mu_;
  std::map<std::string, MpRecConf> mplst_;
  std::string srcTable_;
  std::string defaultMpProcessorId_;
  std::weak_ptr<runtime::Object> defaultMpProcessor_;
};

}  // namespace gateway
