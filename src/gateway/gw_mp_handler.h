#pragma once
// The two interfaces between the caster gateway and the plug-ins that feed its rovers.
//
// ICasterGwNtripCltSession is one admitted rover as handlers and sources see it: they hand it
// data through OnRecvMpSrc and may keep one value of their own on it (SetTagPtr). Code 10 of
// OperaAction (one text argument) names the source request that serves it.
//
// ICasterGwMp is a mount-point handler: a plug-in named by the gateway's mount-point list that
// decides where a rover's data comes from. A session calls RegisterSession once when it finds
// its handler (after "ICY 200 OK" was written), OnNtripData after each usable position and
// UnRegisterSession once when its connection has closed; after that the handler stops
// delivering and drops what it holds for the session.
//
// Threading: sessions are shared and may be called from any task; OnRecvMpSrc takes a block the
// caller never changes afterwards. Handlers are called from the rovers' receive tasks, several at
// once, and must not block.
#include <any>
#include <memory>
#include <string>

#include "foundation/object_interfaces.h"
#include "gnss/nmea.h"
#include "net/tcp_socket.h"

namespace gateway {

class ICasterGwNtripCltSession : public foundation::IOperaAction {
 public:
  // The user name of the rover's credential.
  virtual std::string GetNtripClt() const = 0;
  // The requested mount point.
  virtual std::string GetRequestService() const = 0;
  virtual std::string GetSessionID() const = 0;
  virtual std::any GetTagPtr() const = 0;
  // True once the connection has closed or is asked to close.
  virtual bool IsClosed() const = 0;
  // Writes the bytes to the rover at once (and to its trace when tracing).
  virtual void OnRecvMpSrc(const net::TcpBlock& bytes) = 0;
  virtual void SetTagPtr(std::any value) = 0;
};
using CltSessionPtr = std::shared_ptr<ICasterGwNtripCltSession>;

class ICasterGwMp {
 public:
  virtual ~ICasterGwMp() = default;
  // A position sentence of the rover with non-zero longitude and latitude; the session's own
  // position is already updated.
  virtual void OnNtripData(const CltSessionPtr& session, const gnss::NMEA& nmea) = 0;
  virtual void RegisterSession(const CltSessionPtr& session) = 0;
  virtual void UnRegisterSession(const CltSessionPtr& session) = 0;
};
using CasterGwMpPtr = std::shared_ptr<ICasterGwMp>;

}  // namespace gateway
