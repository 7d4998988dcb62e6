#include "ntrip/caster_admission.h"

#include <memory>
#include <utility>

#include "foundation/gofmt.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace ntrip {
namespace {

constexpr std::string_view kAuthError = "认证出现异常:%s";
constexpr std::string_view kAuthErrorReason = "认证时出现异常:%s";
constexpr std::string_view kAuthFail = "认证出现失败:%s";
constexpr std::string_view kAuthFailReason = "认证失败:%s";

}  // namespace

std::string RefusalReason(const std::string& log_type, const net::JsonReply& r) {
  if (r.error) {
    runtime::Log()->WarnTypef(log_type, kAuthError, r.error->Text());
    return foundation::Sprintf(kAuthErrorReason, r.error->Text());
  }
  const std::string msg = r.value.StringByName("msg", "");
  runtime::Log()->DebugTypef(log_type, kAuthFail, msg);
  return foundation::Sprintf(kAuthFailReason, msg);
}

namespace {

// The check as the workers hold it. The ticket is its first member, so it is let go after the
// connection and the callbacks that hold it: the owner's stop, which waits for the ticket,
// then knows the connection is no longer held here.
struct CheckTask {
  std::shared_ptr<void> ticket;
  std::stop_token stop;
  GnssCasterConnPtr conn;
  std::string url;
  std::string json;
  std::function<void(const net::JsonReply&)> refuse;
  std::function<void(const foundation::SuperValue&)> admit;

  void operator()() const {
    if (stop.stop_requested() || !conn->IsActive()) return;
    net::JsonReply r = net::PostJsonEx(url, json, net::StoppedBy(stop));
    if (r.error || r.value.AsInt64("code", -1) != 0) {
      conn->Refuse([refuse = refuse, r = std::move(r)] { refuse(r); });
      return;
    }
    conn->Admit([admit = admit, answer = std::move(r.value)] { admit(answer); });
  }
};

}  // namespace

void AuthenticateThenAdmit(const GnssCasterConnPtr& conn, AuthCall call,
                           std::function<void(const net::JsonReply&)> refuse,
                           std::function<void(const foundation::SuperValue&)> admit) {
  std::shared_ptr<void> ticket = conn->Caster().CheckTicket();
  if (!ticket) {
    refuse(net::JsonReply{.value = {}, .error = foundation::Error{"the caster is closing", 0}});
    return;
  }
  CheckTask task{.ticket = std::move(ticket),
                 .stop = conn->Caster().CheckStop(),
                 .conn = conn,
                 .url = std::move(call.url),
                 .json = std::move(call.json),
                 .refuse = refuse,
                 .admit = std::move(admit)};
  if (auto st = runtime::DefaultWorkers().PostTaskFunc(call.group, std::move(task)); !st) {
    refuse(net::JsonReply{.value = {}, .error = st.error()});
  }
}

}  // namespace ntrip
