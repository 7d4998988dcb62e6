#include "ntrip/caster_admission.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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

// What a check holds. The ticket is its first member, so it is let go after the connection and
// the callbacks that hold it: the owner's stop, which waits for the ticket, then knows the
// connection is no longer held here.
struct Held {
  std::shared_ptr<void> ticket;
  GnssCasterConnPtr conn;
  std::string url;
  std::string json;
  std::function<void(const net::JsonReply&)> refuse;
  std::function<void(const foundation::SuperValue&)> admit;
};

// Taken once: by the worker that runs the check, or by the owner's stop while the check still
// waits for a worker. The stop thus never waits for the workers to come round to a check (a
// stop run on a worker of the same pool could wait for good).
class Pending {
 public:
  explicit Pending(Held held) : held_(std::move(held)) {}
  std::optional<Held> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(held_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<Held> held_;
};

struct CheckTask {
  std::shared_ptr<Pending> pending;
  std::stop_token stop;
  // Lets the waiting check go on the stopping thread; unregistered as the task goes.
  std::shared_ptr<std::stop_callback<std::function<void()>>> let_go;

  void operator()() const {
    std::optional<Held> h = pending->Take();
    if (!h || stop.stop_requested() || !h->conn->IsActive()) return;
    net::JsonReply r = net::PostJsonEx(h->url, h->json, net::StoppedBy(stop));
    if (r.error || r.value.AsInt64("code", -1) != 0) {
      h->conn->Refuse([refuse = h->refuse, r = std::move(r)] { refuse(r); });
      return;
    }
    h->conn->Admit([admit = h->admit, answer = std::move(r.value)] { admit(answer); });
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
  auto pending = std::make_shared<Pending>(Held{.ticket = std::move(ticket),
                                                .conn = conn,
                                                .url = std::move(call.url),
                                                .json = std::move(call.json),
                                                .refuse = refuse,
                                                .admit = std::move(admit)});
  CheckTask task{.pending = pending, .stop = conn->Caster().CheckStop(), .let_go = nullptr};
  task.let_go = std::make_shared<std::stop_callback<std::function<void()>>>(
      task.stop, std::function<void()>([pending] { (void)pending->Take(); }));
  if (auto st = runtime::DefaultWorkers().PostTaskFunc(call.group, std::move(task)); !st) {
    refuse(net::JsonReply{.value = {}, .error = st.error()});
  }
}

}  // namespace ntrip
