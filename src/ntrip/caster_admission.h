#pragma once
// The admission of a peer by an outside authentication service, shared by every caster: the
// service is asked on the shared workers and its answer admits through GnssCasterConn::Admit,
// on the connection's strand, so admission and the peer's disconnect never overlap.
#include <functional>
#include <string>

#include "foundation/super_value.h"
#include "net/http_client.h"
#include "ntrip/gnss_caster.h"

namespace ntrip {

struct AuthCall {
  std::string group;  // worker group of the owner's checks
  std::string url;
  std::string json;  // the request body
};

// The disconnect reason of a refused check, logged under log_type on the way: a failed call
// as a warning, a refusal for debugging.
std::string RefusalReason(const std::string& log_type, const net::JsonReply& r);

// Posts the check. An answer whose "code" is 0 runs admit(answer) through conn->Admit; any
// other answer or a failed call runs refuse(reply) through conn->Refuse, both on the
// connection's strand under the caster's processor; a refused post, or a caster that is
// detaching its processor, runs refuse on the calling thread. A connection that has ended by
// the time the worker takes the check is not asked about, and a check the caster's stop finds
// waiting for a worker is let go unasked. The check holds the connection and the callbacks
// only until the caster's DetachProcessor returns, and the callbacks never run after it: they
// may use their owner without owning it.
void AuthenticateThenAdmit(const GnssCasterConnPtr& conn, AuthCall call,
                           std::function<void(const net::JsonReply&)> refuse,
                           std::function<void(const foundation::SuperValue&)> admit);

}  // namespace ntrip
