#pragma once
// NetHttpPlgCtrl ("net.http.plgctrl"): the plug-in control HTTP service. It runs the process's
// HTTP server on its "addr" and serves, through the process-wide serve mux, the routes on which
// an operator lists, inspects, commands and reloads the living plug-ins ("/plug/<id>/...",
// "/plug/status", "/plug/do", "/plug/changed", "/plug/warning", "/plug/status/workers",
// "/plug/status/cron", "/sys/cmd", "/sys/reload"), and every route other plug-ins put on that
// mux. Requests that change what runs ("/sys/cmd", "/sys/reload", "/plug/do", the do and reload
// actions, status queries a plug-in does not declare as reads, and every route another plug-in
// puts on the mux without declaring it reads only, uploads among them) need the configured "token" (Bearer header or "token"
// query member); without a token they are answered only for loopback peers. That guard is
// checked from the request line and headers before any body is read; bodies are capped at
// "max-body" bytes (1 MiB by default, 413 above it) except on routes that take files.
//
// Ownership and threading: the plug-in owns a shared core that the route handlers and the
// listen loop (a task of its own) hold, so neither outlives what it uses. Configuration comes
// from the loader's task, requests from the server's handler tasks, all at once; the core's
// lock guards the address, the server and the release flag and is never held while a handler
// or a plug-in method runs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "net/http_server.h"
#include "plugin/plg_base.h"
#include "runtime/registry.h"

namespace plugin {

// The id and the rest of a "/plug/" path remainder: cut at the first "/", the slash staying
// with the rest; a remainder that begins with "/" is the id as a whole.
struct PlugPathParts {
  std::string id;
  std::string rest;
};
PlugPathParts SplitPlugPath(std::string_view remainder);

class NetHttpPlgCtrl : public PlgBase, public foundation::IReloadConf, public foundation::IOnCreate {
 public:
  static constexpr std::string_view kTypeKey = "net.http.plgctrl";

  NetHttpPlgCtrl();
  ~NetHttpPlgCtrl() override;  // stops nothing: Close does, before the loader lets it go

  // Registers the nine routes on the process-wide mux (a pattern that exists keeps its first
  // handler) and starts the listen loop, which idles until an address is known.
  void OnCreate() override;
  // "caption", "addr" (a new non-empty address restarts the listener on it), "token" and
  // "max-body" (whenever present; 0 or less: 1 MiB); an empty address falls back on the option
  // "cmd-addr". Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // Removes "/plug/", "/sys/cmd", "/sys/reload", "/plug/status", "/plug/do" and "/plug/changed",
  // marks the plug-in released and has the loop close the server and end. Never fails.
  foundation::Status Close() override;

  std::string Caption() const;
  std::string Addr() const;
  // The port the current server listens on; 0 while none serves.
  std::uint16_t Port() const;
  // Whether the listen loop has ended (only after Close).
  bool LoopEnded() const;
  // The guard its servers hand every request: the token when one is set, else loopback peers
  // only. Null before OnCreate.
  std::shared_ptr<const net::HttpGuard> Guard() const;
  // The pause after a listen attempt shorter than long_run (10 s each by default). Tests
  // shorten them; set before the attempt they should apply to.
  void ConfigListenTimes(std::chrono::milliseconds retry_pause, std::chrono::milliseconds long_run);

  struct Core;  // shared with the route handlers and the listen loop

 private:
  std::shared_ptr<Core> core_;
};

foundation::Result<runtime::ObjectOwner> CreateNetHttpPlgCtrlFunc(runtime::CreateArgs args);

}  // namespace plugin
