#include "ntrip/caster_admission.h"

#include <memory>
#include <utility>

#include "runtime/workers.h"

namespace ntrip {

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
