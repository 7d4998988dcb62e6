#pragma once
// PlgHttpRec: the one argument of the plug-in HTTP interfaces (plugin_interfaces.h), made by
// the control service for one request and closed when the route handler returns.
//
// For now it holds only what the plug-in side defines: the path after the plug-in id, the
// action, the reply escape flag and the data-access helper it closes. The request record's
// reader and reply operations join it (as its base) when the HTTP layer lands; nothing here
// depends on them. Used by one task only.
#include <memory>
#include <string>

#include "foundation/object_interfaces.h"

namespace plugin {

class PlgHttpRec {
 public:
  PlgHttpRec() = default;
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
  // true: replies built through the record are compact JSON with non-ASCII escaped.
  bool EncodeJSONEscape = true;
  // The data-access helper a database plug-in attaches for the request; closed by Close.
  std::shared_ptr<foundation::ICloser> DAO;
};

}  // namespace plugin
