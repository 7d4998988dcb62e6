#pragma once
// PlgHttpRec: the one argument of the plug-in HTTP interfaces (plugin_interfaces.h), made by
// the control service for one request and closed when the route handler returns. It is the
// HTTP request record (query readers, once-only JSON replies) plus the path after the
// plug-in id, the action and the data-access helper it closes. Used by one task only.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/object_interfaces.h"
#include "net/http_rec.h"
#include "plugin/plugin_interfaces.h"

namespace plugin {

class PlgHttpRec : public net::HttpRec {
 public:
  // A record without a request: replies claim and write nothing.
  PlgHttpRec() : PlgHttpRec(nullptr, nullptr) {}
  // Holds the writer and the request; Resp is a fresh object, replies are compact ASCII JSON
  // unless the process-wide JSON setting is 1; the cross-origin headers are set when the
  // process-wide switch is on. The body is not read yet (CheckDecodeBody does that).
  PlgHttpRec(net::HttpResponseWriter* w, net::HttpRequest* r);
  virtual ~PlgHttpRec() = default;
  PlgHttpRec(const PlgHttpRec&) = delete;
  PlgHttpRec& operator=(const PlgHttpRec&) = delete;

  // Releases what the record holds beyond the request: the attached data-access helper.
  // A record that holds nothing, and a second Close, change nothing.
  void Close();

  // The request path after the plug-in id, beginning with "/" (for /plug/rtk1/do/x it is
  // "/do/x"); empty when nothing follows the id or the route named the plug-in by a query.
  std::string PlugPath;
  // The first segment of PlugPath without slashes, in the client's case ("do").
  std::string UriAction;
  // The data-access helper a database plug-in attaches for the request; closed by Close.
  std::shared_ptr<foundation::ICloser> DAO;
};

std::unique_ptr<PlgHttpRec> NewPlgHttpRec(net::HttpResponseWriter* w, net::HttpRequest* r);

// Turns what a plug-in HTTP method answered into the reply, then closes the record:
// - an error: {"code":-1,"errcode":code,"msg":text} through the record, so it is dropped when
//   the plug-in already answered through the record;
// - no error and a foundation::SuperValue: written straight to the writer as compact ASCII
//   JSON, whatever the record says about earlier answers (after a page, the JSON follows it);
// - anything else: nothing more; the reply is what the plug-in wrote (empty 200 when nothing).
void ApplyHttpAnswer(PlgHttpRec& rec, const HttpAnswer& answer);

// A reply a plug-in method finishes after it has returned, so that a long wait holds none of
// the control service's shared handler threads (net::HttpResponseWriter::Defer). Each fill
// writes through a record of its own over the same writer, so it answers as the method would
// have. Without a writer in rec the fills are never run.
using PlgReplyFill = std::function<void(PlgHttpRec&)>;
std::shared_ptr<net::HttpDeferredReply> DeferPlgReply(PlgHttpRec& rec,
                                                      std::chrono::milliseconds limit,
                                                      PlgReplyFill on_deadline,
                                                      std::function<void()> on_gone = {});
// The deferred reply written through fill; false when its deadline or its caller's leaving came
// first.
bool CompletePlgReply(net::HttpDeferredReply& late, PlgReplyFill fill);

// The two process-wide settings a new record reads: the JSON form (1: indented UTF-8, any
// other value: compact ASCII; default 0) and the cross-origin switch (default off).
void SetPlgHttpJSONEscapeSetting(int value);
void SetPlgHttpCrossOrigin(bool on);

}  // namespace plugin
