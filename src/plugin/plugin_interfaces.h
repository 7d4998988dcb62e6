#pragma once
// The optional interfaces a plug-in type may offer to the host and to other plug-ins. A type
// derives from runtime::Object (usually through PlgBase) and from any subset of these; the host
// finds them with dynamic_cast in one place only (capabilities.h), so a new plug-in type never
// touches the host. None of these interfaces adds locking: each implementing type says what
// it allows from which thread.
#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace plugin {

// A byte block as plug-ins hand it on: made once by its producer, never changed afterwards,
// shared by every receiver (handing it on copies a handle, never the bytes). An empty block
// is a signal of its own (the end of a file). Deliveries carry it in a std::any.
using ByteBlock = std::shared_ptr<const std::vector<std::uint8_t>>;
inline ByteBlock MakeByteBlock(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// The data entry: the first way tried when one plug-in delivers to another. sender, data and
// tag are whatever the caller hands over (an empty std::any is "none"); the receiver may keep
// data, never the references. Runs on the delivering task.
class IDispatchData {
 public:
  virtual ~IDispatchData() = default;
  virtual foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                          const std::any& data, const std::any& tag) = 0;
};

// The key-value sender: takes a topic and a list of values (a delivered item arrives as a
// list of one value).
class ISendKVs {
 public:
  virtual ~ISendKVs() = default;
  virtual foundation::Status SendKVs(std::string_view topic, std::span<const std::any> values) = 0;
};

// Load balancing: a group plug-in hands out one of its members, takes grades for it and takes
// it back. What an item is and what the arguments mean is the group's business; the
// implementation guards its own state (calls come from any task).
class IPickOne {
 public:
  virtual ~IPickOne() = default;
  virtual void GradeOne(const std::any& item, int grade, std::span<const std::any> args) = 0;
  virtual std::any PickOne(std::span<const std::any> args) = 0;
  virtual void ReleaseOne(const std::any& item, std::span<const std::any> args) = 0;
};

// Identity and release state as other plug-ins ask for them.
class IPlugUtils {
 public:
  virtual ~IPlugUtils() = default;
  virtual std::string GetPluginID() const = 0;
  virtual int GetReleaseFlag() const = 0;
};

// Called by the loader once on a new plug-in, before OnCreate.
class IPlugin_SetID {
 public:
  virtual ~IPlugin_SetID() = default;
  virtual void SetPlugID(std::string_view id) = 0;
};

class IPlugin_GetPlugID {
 public:
  virtual ~IPlugin_GetPlugID() = default;
  virtual std::string GetPlugID() const = 0;
};

class IPlugin_IsRelease {
 public:
  virtual ~IPlugin_IsRelease() = default;
  virtual bool IsRelease() const = 0;
};

class PlgHttpRec;

// What a plug-in HTTP method answers: a value (a foundation::SuperValue is written as the
// JSON reply; anything else, or nothing, leaves the reply to what the method wrote through
// the record), and, only together with an error, a numeric code.
struct HttpAnswer {
  std::any value;
  int code = 0;
  foundation::Status err;
};

// The plug-in HTTP interfaces. The control service calls at most one of them per request, on
// the request's own task, concurrently with the plug-in's data work; the record must not be
// kept after the call.
class IHttpIndex {
 public:
  virtual ~IHttpIndex() = default;
  virtual HttpAnswer OnHttpIndex(PlgHttpRec& rec) = 0;
};

class IHttpDo {
 public:
  virtual ~IHttpDo() = default;
  virtual HttpAnswer OnHttpDo(PlgHttpRec& rec) = 0;
};

// The status queries a page answers without changing anything. A status page is chosen by the
// query values "type" and "action"; neither (or 0) is the plain page, always a read. Any other
// value is guarded by the control service as an action is (token, or loopback without one)
// unless the page lists it here, so a value added to a page and forgotten here is refused, not
// opened. Lists are static arrays of the type.
struct HttpStatusReads {
  std::span<const std::int64_t> types;
  std::span<const std::int64_t> actions;
};

class IHttpStatus {
 public:
  virtual ~IHttpStatus() = default;
  virtual HttpAnswer OnHttpStatus(PlgHttpRec& rec) = 0;
  // Called on I/O threads with the request's head before its body is read, and again before
  // OnHttpStatus: it must not block and must not depend on the request.
  virtual HttpStatusReads ReadOnlyStatus() const { return {}; }
};

class IHttpReload {
 public:
  virtual ~IHttpReload() = default;
  virtual HttpAnswer OnHttpReload(PlgHttpRec& rec) = 0;
};

}  // namespace plugin
