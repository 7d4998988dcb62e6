#pragma once
// Two plug-ins that hang routes on the process-wide serve mux (served by the control
// service's HTTP server):
// - NetHttpUploadPlg ("net.http.fileupload", "http.cmd.upload") stores a file posted as a
//   multipart form under its root and answers {"filename","filesize","fullname"}. Stored and
//   copied names stay inside the root, also through symbolic links.
// - NetHttpFileSvrPlugin ("net.http.filesvr") serves a folder read-only, with listings.
//
// Threading: configuration and release from the loader's task; requests on the HTTP server's
// tasks, which read only values captured when the route was registered. Destructors leave the
// serve mux alone (a plug-in alive at process exit goes quietly); release removes the route.
#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "net/http_server.h"
#include "plugin/plg_base.h"
#include "runtime/registry.h"

namespace plugin {

// The settings an upload request is handled with.
struct UploadSettings {
  std::string home;  // put in front of every stored name; empty: working folder
  // Most bytes of part headers and form values held in memory while a form is parsed; file
  // parts are never held (the server spools large forms, and they are copied from there).
  std::int64_t max_size = 1 << 20;
  int def_existsflag = 1;  // 0: store under a new name; other: replace
};

// Handles one upload request against the settings (the route's handler).
void ServeUpload(const UploadSettings& s, net::HttpResponseWriter& w, net::HttpRequest& r);

class NetHttpUploadPlg : public PlgBase,
                         public foundation::IReloadConf,
                         public runtime::IObjectNotify {
 public:
  static constexpr std::string_view kTypeKey = "net.http.fileupload";
  static constexpr std::string_view kCmdTypeKey = "http.cmd.upload";

  ~NetHttpUploadPlg() override;
  // "pattern", "root" and "max-memory" (bytes, the form memory cap), each when given. Once the
  // route is served, the temporary files that uploads into the root's folder left when their
  // process ended before they were whole are removed (once per folder).
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  std::string Pattern() const;

 private:
  void Register();
  mutable std::mutex mu_;
  std::string pattern_;
  UploadSettings settings_;
  std::optional<std::string> cleaned_;  // the root whose left temporary files were removed
};

class NetHttpFileSvrPlugin : public PlgBase,
                             public foundation::IReloadConf,
                             public runtime::IObjectNotify {
 public:
  static constexpr std::string_view kTypeKey = "net.http.filesvr";

  ~NetHttpFileSvrPlugin() override;
  // "pattern", "path", "listtype", "listfiles"; the route is registered anew only when one
  // of them changed.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  int Registrations() const;

 private:
  mutable std::mutex mu_;
  std::string pattern_, path_, listtype_;
  bool listfiles_ = true;
  bool allowcross_ = true;
  int registrations_ = 0;
};

foundation::Result<runtime::ObjectOwner> CreateNetHttpUploadPlgFunc(runtime::CreateArgs args);
foundation::Result<runtime::ObjectOwner> CreateNetHttpFileSvrPluginFunc(runtime::CreateArgs args);

}  // namespace plugin
