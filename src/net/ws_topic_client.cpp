/*
 * Turns topic publishing and subscribing into JSON text frames on one WsClient, and turns received
 * frames back into topic and value calls. The wanted topics live in scribleChannelsMap_, apart
 * from any connection: OnConnect sends them all as one command, and SubScribleTopic sends single
 * ones once that list has gone out. subscribeMu_ keeps the two paths apart, and listedConn_
 * records which connection has had its list. Outgoing frames leave through WsClient::SendMsg,
 * while incoming ones reach OnRecv on the thread inside Start. Wire must run on a finished shared
 * object before Start, which NewWsHttpClt sees to.
 */
#include "net/ws_topic_client.h"

#include <algorithm>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/json_builder.h"
#include "foundation/process_numbers.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "runtime/fault.h"
#include "runtime/logger.h"

namespace net {

using foundation::Fail;
using foundation::Status;
using foundation::SuperValue;
using foundation::Var;

namespace {

// The result is a view into s, so it lives no longer than the caller's text; a piece of blanks
// alone comes back empty.
std::string_view TrimPiece(std::string_view s) {
  constexpr std::string_view kBlank = " \r\n\t";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// Hands over each non-empty trimmed piece as a string of its own, which f may keep: " a, ,b" gives
// "a" and "b", and an empty text gives nothing.
template <class F>
void ForEachTopic(std::string_view topics, F&& f) {
  while (true) {
    const auto comma = topics.find(',');
    // Without a comma, find gives npos and substr takes the whole rest, so the last piece is
    // handled before the loop ends.
    const auto piece = TrimPiece(topics.substr(0, comma));
    if (!piece.empty()) f(std::string(piece));
    if (comma == std::string_view::npos) break;
    topics.remove_prefix(comma + 1);
  }
}

// A received frame as hex for a log line. Only the head that a record can show is converted:
// a frame may run to megabytes, its hex to three times that.
std::string FrameHexForLog(const std::string& bytes) {
  constexpr std::size_t kShown = 4096;
  const std::size_t n = std::min(bytes.size(), kShown);
  std::string hex = foundation::BufToHexStr(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), n), 0, " ");
  if (n < bytes.size()) hex += foundation::Sprintf("...(共%d字节)", bytes.size());
  return hex;
}

}  // namespace

WsHttpClt::WsHttpClt(const std::string& url, const std::string& origin, WsClientOptions options)
    : ws_(NewWsClient(std::move(options))), req_url_(url) {
  ws_->ConfigWsReqUrl(url, origin);
  objectDNA_ = foundation::NewObjectDNA64();
}

std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string& url, const std::string& origin,
                                        WsClientOptions options) {
  auto clt = std::make_shared<WsHttpClt>(url, origin, std::move(options));
  // Wiring cannot move into the constructor: weak_from_this is still empty there, and every
  // callback would then find no owner and do nothing.
  clt->Wire();
  return clt;
}

// The WsClient's callbacks hold the topic client weakly: the topic client owns the WsClient.
void WsHttpClt::Wire() {
  std::weak_ptr<WsHttpClt> weak = weak_from_this();
  ws_->OnConnect = [weak](WsClient&) {
    if (auto self = weak.lock()) self->OnConnect();
  };
  ws_->OnConnectErr = [weak](WsClient&, const foundation::Error& err) {
    if (auto self = weak.lock()) {
      runtime::Log()->WarnTypef(self->LogTypeStr, "[%d]连接服务器[%s]失败:%s", self->objectDNA_,
                                foundation::MaskSecretValue(self->req_url_),
                                foundation::MaskConfiguredText(err.text));
    }
  };
  ws_->OnRecv = [weak](WsClient&, int type, const std::string& bytes) {
    if (auto self = weak.lock()) self->OnRecv(type, bytes);
  };
}

void WsHttpClt::Start() {
  // The timers come first because ws_->Start does not return until the loop has ended.
  ws_->CheckStartPingTask();
  ws_->Start();
}
void WsHttpClt::Stop() { ws_->Stop(); }
bool WsHttpClt::WaitFor() const { return ws_->WaitFor(std::chrono::seconds(10)); }
bool WsHttpClt::ConfigWsReqUrl(const std::string& url, const std::string& origin) {
  return ws_->ConfigWsReqUrl(url, origin);
}
// Takes the place of the handler Wire installed, so the warning for a failed dial is then up to
// fn.
void WsHttpClt::ConfigWsOnConnectErr(WsClient::ErrFn fn) { ws_->OnConnectErr = std::move(fn); }
void WsHttpClt::ConfigWsOnDis(WsClient::Fn fn) { ws_->OnDis = std::move(fn); }
void WsHttpClt::ConfigOnRecvTopic(TopicFn fn) { onRecvTopic_ = std::move(fn); }
void WsHttpClt::ConfigMonitor(std::shared_ptr<runtime::MonitorSpeedSizeRec> send,
                              std::shared_ptr<runtime::MonitorSpeedSizeRec> recv) {
  ws_->Monitor_SendSize = std::move(send);
  ws_->Monitor_RecvSize = std::move(recv);
}
bool WsHttpClt::IsConnected() const { return ws_ && ws_->IsConnected(); }
bool WsHttpClt::GetTerminated() const { return ws_->Terminated(); }
std::string WsHttpClt::LastDisreason() const { return ws_->DisMsg(); }
int WsHttpClt::GetConnNum() const { return ws_ ? ws_->ConnNum() : 0; }
void WsHttpClt::BreakConnect(std::string_view reason) { ws_->RequestDisconnect(reason); }

Status WsHttpClt::PublishMessage(const std::string& topic, const Var& value) {
  std::string frame;
  if (const auto* text = value.If<std::string>()) {
    // A plain substring search: the name anywhere in the text, even inside a value, sends the text
    // as it is and leaves the topic argument unused.
    if (text->find("__topic") != std::string::npos) {
      frame = *text;
    } else if (text->empty()) {
      return {};
    } else if (text->size() > 3 && text->front() == '{' && text->back() == '}') {
      // Spliced without parsing: the caller's object text is trusted as it stands.
      frame = "{\"__topic\":\"" + foundation::EscapeJsonStrSimple(topic) + "\", " + text->substr(1);
    } else {
      foundation::JSONBuilder b;
      b.ObjectBegin().AddEscapeStr("__topic", topic).Spliter().AddEscapeStr("__msg", *text);
      frame = b.ObjectEnd().String();
    }
  } else if (const auto* sv = value.If<SuperValue>(); sv != nullptr && !sv->IsNil()) {
    SuperValue v = *sv;
    v.SetKeyString("__topic", topic);
    frame = v.AsJSONBytes(true);
  } else {
    SuperValue v = foundation::NewSVObject();
    v.SetKeyString("__topic", topic);
    v.SetKeyValue("__msg", value);
    frame = v.AsJSONBytes(true);
  }
  // Success means that the frame was queued; a write that fails later shows only through the
  // WsClient's own callbacks and its disconnect.
  return ws_->SendMsg(kWsTextMessage, std::move(frame));
}

// The send result can be dropped because the topics are already in the map: if the connection is
// gone, the next OnConnect asks for them again.
void WsHttpClt::SendSubscribe(const std::string& channels) {
  std::string cmd =
      RequestAttachInfoFlag == -1
          ? foundation::BuildJSONString("__topic", "/cmd", "cmd", "subscribe", "channels", channels)
          : foundation::BuildJSONString("__topic", "/cmd", "cmd", "subscribe", "channels", channels,
                                        "request-attach", RequestAttachInfoFlag);
  (void)ws_->SendMsg(kWsTextMessage, std::move(cmd));
}

void WsHttpClt::SubScribleTopic(std::string_view topics) {
  // Held from the check to the last send, so OnConnect cannot take its list between storing a
  // topic and deciding whether to ask for it.
  std::lock_guard lk(subscribeMu_);
  const bool listed = ListedOnCurrentConn();
  ForEachTopic(topics, [this, listed](std::string topic) {
    // LoadOrStore tells a new topic from a held one, so "a,a" or a repeated call sends one command
    // for "a".
    auto [prev, loaded] = scribleChannelsMap_.LoadOrStore(topic, topic);
    if (!loaded && listed) SendSubscribe(topic);
  });
}

// Whether the current connection has had its subscribe list. A connection is counted as made
// (and its owner told) before the client reports itself connected, so that report cannot say
// whether a topic added now would still be in the list: a topic added then was never asked for
// until the next connection.
bool WsHttpClt::ListedOnCurrentConn() const {
  const auto conn = ws_->CurrentConn();
  // The test of conn comes first because two empty pointers compare equal, which would pass for a
  // listed connection when there is none.
  return conn && listedConn_.lock() == conn;
}

Status WsHttpClt::UnsubScribleTopic(std::string_view topics) {
  std::lock_guard lk(subscribeMu_);
  // A connection that has not had its list was asked for nothing, so dropping the topics from the
  // map is enough: OnConnect will leave them out.
  if (ListedOnCurrentConn()) {
    auto st = ws_->SendMsg(kWsTextMessage,
                           foundation::BuildJSONString("__topic", "/cmd", "cmd", "unsubscribe",
                                                       "channels", std::string(topics)));
    // Leaving before the removal keeps the set in step with the server, which still has the
    // subscription as far as is known here.
    if (!st) return st;
  }
  ForEachTopic(topics, [this](const std::string& topic) { scribleChannelsMap_.Remove(topic); });
  return {};
}

std::string WsHttpClt::GetSubscribleTopics() const {
  std::string out;
  scribleChannelsMap_.Range([&out](const std::string& k, const std::string&) {
    out += foundation::MaskSecretValue(k);
    out += ',';
    return true;
  });
  return out;
}

// Runs on the thread inside Start for each new connection, after WsClient has made it current.
void WsHttpClt::OnConnect() {
  std::string joined;
  std::string shown;  // topics are configured values and may be commands with their passwords
  {
    std::lock_guard lk(subscribeMu_);
    std::vector<std::string> topics = scribleChannelsMap_.List();
    // Sorted so that the same set gives the same command and log text on every connect.
    std::sort(topics.begin(), topics.end());
    for (const auto& t : topics) {
      if (!joined.empty()) {
        joined += ',';
        shown += ',';
      }
      joined += t;
      shown += foundation::MaskSecretValue(t);
    }
    // Set even when there are no topics: otherwise a topic added later on this connection would
    // wait for the next one before being asked for.
    listedConn_ = ws_->CurrentConn();
    if (!joined.empty()) SendSubscribe(joined);
  }
  if (!joined.empty()) {
    runtime::Log()->InfoTypef(LogTypeStr, "[%d]连接服务器(%s)成功, 发送订阅请求:%s", objectDNA_,
                              ws_->RemoteAddr(), shown);
  }
  // Called after subscribeMu_ is released, so the callback may itself subscribe or unsubscribe;
  // the mutex is not recursive and would deadlock.
  if (OnConnectedFunc) OnConnectedFunc(*this);
}

void WsHttpClt::OnRecv(int type, const std::string& bytes) {
  // Catches whatever the parser or the topic callback throws, so one bad frame does not unwind
  // into the receive loop.
  try {
    if (!onRecvTopic_ || type != kWsTextMessage) return;
    auto parsed = foundation::NewSVFromBuf(bytes);
    if (!parsed) {
      runtime::Log()->WarnTypef(LogTypeStr, "非法的数据:%s, 解析异常:%s", FrameHexForLog(bytes),
                                parsed.error().text);
      return;
    }
    SuperValue v = *parsed;
    const std::string topic = v.AsString("__topic", "");
    if (topic.empty()) {
      // A frame without a topic is read as the reply to a command. A missing "code" counts as 0,
      // so {"channels":"a"} is logged as a success, while a non-zero code or missing channels
      // gives the warning.
      const std::string channels = v.AsString("channels", "");
      if (v.AsInt64("code", 0) != 0 || channels.empty()) {
        runtime::Log()->WarnTypef(LogTypeStr, "非法的数据:%s, 未指定TOPIC", FrameHexForLog(bytes));
      } else {
        runtime::Log()->InfoTypef(LogTypeStr, "[%d]订阅通过成功:%s", objectDNA_, channels);
      }
      return;
    }
    // "__msg" takes precedence: its value alone is passed on, and other members of the frame are
    // not.
    if (v.Exists("__msg")) {
      onRecvTopic_(*this, topic, v.VarByName("__msg"));
      return;
    }
    // Undoes what PublishMessage added, so {"__topic":"t","a":1} reaches the handler as {"a":1}.
    if (v.IsObject()) v.RemoveKey("__topic");
    onRecvTopic_(*this, topic, Var(v));
  } catch (...) {
    runtime::PanicHandlerWithDebugString(std::current_exception(), "");
  }
}

}  // namespace net
