#include "plugin/plg_http_rec.h"

#include <atomic>
#include <cctype>
#include <string>
#include <string_view>

#include "foundation/secret_mask.h"
#include "net/content_type.h"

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

// Whether a reply of this type is text someone reads, where a secret would show. The type a
// page set, or else the one the server will claim for it.
bool ReadAsText(net::HttpResponseWriter& w) {
  std::string type;
  if (auto it = w.Header().find(boost::beast::http::field::content_type); it != w.Header().end()) {
    type = std::string(it->value());
  } else {
    type = net::DetectContentType(w.BodyText().substr(0, 512));
  }
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  return type.starts_with("text/") || type.ends_with("json") || type.ends_with("javascript") ||
         type.ends_with("+xml") || type == "application/xml";
}

}  // namespace

void MaskReplyText(net::HttpResponseWriter* w) {
  if (w == nullptr || w->BodySize() == 0 || !ReadAsText(*w)) return;
  w->RewriteBody([](std::string_view text) { return foundation::MaskCommandCredentials(text); });
}

PlgHttpRec::PlgHttpRec(net::HttpResponseWriter* w, net::HttpRequest* r) : net::HttpRec(w, r) {
  EncodeJSONEscape = JsonEscapeSetting().load() != 1;
  if (CrossOrigin().load()) net::AllowCrossAccessSet(w);
}

void PlgHttpRec::Close() {
  if (auto dao = std::move(DAO)) (void)dao->Close();
}

void ApplyHttpAnswer(PlgHttpRec& rec, const HttpAnswer& answer) {
  if (!answer.err) {
    rec.ResponseJSONValues("code", -1, "errcode", answer.code, "msg", answer.err.error().text);
  } else if (const auto* value = std::any_cast<foundation::SuperValue>(&answer.value)) {
    net::ResponseJSON2(rec.RespW, *value);
  }
  MaskReplyText(rec.RespW);
  rec.Close();
}

std::unique_ptr<PlgHttpRec> NewPlgHttpRec(net::HttpResponseWriter* w, net::HttpRequest* r) {
  return std::make_unique<PlgHttpRec>(w, r);
}

namespace {

net::HttpReplyFill ThroughRecord(PlgReplyFill fill) {
  if (!fill) return {};
  return [fill = std::move(fill)](net::HttpResponseWriter& w) {
    PlgHttpRec rec(&w, nullptr);
    fill(rec);
    MaskReplyText(&w);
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
