#pragma once
// ICasterGwMpSrc: a source of correction streams chosen by a rover position. A mount-point
// handler names a request by an id it forms itself (the source never reads it), holds one
// reference on it per session and subscribes the session to the request's data.
//
// Contract: begin a request before subscribing to it and unsubscribe before ending the
// reference. All four calls return at once; a source may do the work later in its own tasks,
// in call order per request id. The session id is information only.
#include <any>
#include <cstdint>
#include <string>

#include "foundation/error.h"
#include "gnss/nmea.h"
#include "runtime/hub.h"

namespace gateway {

class ICasterGwMpSrc {
 public:
  virtual ~ICasterGwMpSrc() = default;
  // 1 when this call made the request live (its first user), 0 when it already had users. The
  // sentence is copied; the first user's sentence is the request's position.
  virtual int BeginRequestRef(const std::string& id, const gnss::NMEA& nmea,
                              const std::string& session_id) = 0;
  // 1 when this call removed the last user, 0 when users remain, -1 when no request of that id
  // exists or the count went below zero.
  virtual int EndRequestRef(const std::string& id, const std::string& session_id) = 0;
  // One subscription per subscriber id and request; subscribing again replaces the callback.
  // The data delivered is a byte block (plugin::ByteBlock) of RTCM 3 frames.
  virtual foundation::Status Subscribe(const std::string& id, const std::any& subscriber_id,
                                       const runtime::SubscribeCbFunc& callback) = 0;
  virtual foundation::Status UnSubscribe(const std::string& id, const std::any& subscriber_id) = 0;
};

// Serial numbers of request records and request timers, shared by every source.
std::uint32_t NextRequestDNA();

}  // namespace gateway
