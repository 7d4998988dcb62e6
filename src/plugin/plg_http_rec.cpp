/*
 * Wraps one HTTP exchange in a record for plug-in methods and turns their answer, immediate or
 * deferred, into the reply. A deferred fill runs through a new record over the same writer, made
 * without a request, so it has no query to read and must capture what it needs beforehand. The two
 * output settings are process-wide atomics read when a record is made, so a change touches only
 * later records.
 */
#include "plugin/plg_http_rec.h"

#include <atomic>

namespace plugin {
namespace {

std::atomic<int>& JsonEscapeSetting() {
  static std::atomic<int> v{0};
  return v;
}
std::atomic<bool>& CrossOrigin() {
  static std::atomic<bool> v{false};
  return v;
}

}  // namespace

PlgHttpRec::PlgHttpRec(net::HttpResponseWriter* w, net::HttpRequest* r) : net::HttpRec(w, r) {
  EncodeJSONEscape = JsonEscapeSetting().load() != 1;
  if (CrossOrigin().load()) net::AllowCrossAccessSet(w);
}

void PlgHttpRec::Close() {
  // Moving the helper out first leaves DAO empty, so a second Close finds nothing to close.
  if (auto dao = std::move(DAO)) (void)dao->Close();
}

void ApplyHttpAnswer(PlgHttpRec& rec, const HttpAnswer& answer) {
  // A false err means failure, and it wins over any value the answer carries.
  if (!answer.err) {
    rec.ResponseJSONValues("code", -1, "errcode", answer.code, "msg", answer.err.error().text);
  } else if (const auto* value = std::any_cast<foundation::SuperValue>(&answer.value)) {
    net::ResponseJSON2(rec.RespW, *value);
  }
  rec.Close();
}

std::unique_ptr<PlgHttpRec> NewPlgHttpRec(net::HttpResponseWriter* w, net::HttpRequest* r) {
  return std::make_unique<PlgHttpRec>(w, r);
}

namespace {

net::HttpReplyFill ThroughRecord(PlgReplyFill fill) {
  // An empty fill stays empty rather than becoming a wrapper that would call it.
  if (!fill) return {};
  return [fill = std::move(fill)](net::HttpResponseWriter& w) {
    PlgHttpRec rec(&w, nullptr);
    fill(rec);
    rec.Close();
  };
}

}  // namespace

std::shared_ptr<net::HttpDeferredReply> DeferPlgReply(PlgHttpRec& rec,
                                                      std::chrono::milliseconds limit,
                                                      PlgReplyFill on_deadline,
                                                      std::function<void()> on_gone) {
  if (rec.RespW == nullptr) {
    return std::make_shared<net::HttpDeferredReply>(
        nullptr, limit, ThroughRecord(std::move(on_deadline)), std::move(on_gone));
  }
  return rec.RespW->Defer(limit, ThroughRecord(std::move(on_deadline)), std::move(on_gone));
}

bool CompletePlgReply(net::HttpDeferredReply& late, PlgReplyFill fill) {
  return late.Complete(ThroughRecord(std::move(fill)));
}

void SetPlgHttpJSONEscapeSetting(int value) { JsonEscapeSetting().store(value); }
void SetPlgHttpCrossOrigin(bool on) { CrossOrigin().store(on); }

}  // namespace plugin
