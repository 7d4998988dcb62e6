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

void AuthenticateThenAdmit(const GnssCasterConnPtr& conn, AuthCall call,
                           std::function<void(const net::JsonReply&)> refuse,
                           std::function<void(const foundation::SuperValue&)> admit) {
  auto task = [conn, url = call.url, json = std::move(call.json), refuse, admit] {
    if (!conn->IsActive()) return;
    net::JsonReply r = net::PostJsonEx(url, json);
    if (r.error || r.value.AsInt64("code", -1) != 0) {
      refuse(r);
      return;
    }
    conn->Admit([admit, answer = std::move(r.value)] { admit(answer); });
  };
  if (auto st = runtime::DefaultWorkers().PostTaskFunc(call.group, std::move(task)); !st) {
    refuse(net::JsonReply{.value = {}, .error = st.error()});
  }
}

}  // namespace ntrip
