#pragma once
// A client of a WebSocket topic server: JSON objects in text frames, "__topic" naming the
// topic and "__msg" carrying a payload that is not itself an object; commands go on "/cmd".
// The subscribed set survives reconnects and is asked for again on every connect.
// PublishMessage, SubScribleTopic and UnsubScribleTopic are safe from any thread; the receive
// and connect callbacks run on the thread that runs Start.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/super_value.h"
#include "foundation/sync_map.h"
#include "net/ws_client.h"

namespace net {

class WsHttpClt : public std::enable_shared_from_this<WsHttpClt> {
 public:
  using TopicFn =
      std::function<void(WsHttpClt&, const std::string& topic, const foundation::Var& value)>;
  using Fn = std::function<void(WsHttpClt&)>;

  // Use NewWsHttpClt; the connection callbacks need the shared owner.
  WsHttpClt(const std::string& url, const std::string& origin, WsClientOptions options);
  WsHttpClt(const WsHttpClt&) = delete;
  WsHttpClt& operator=(const WsHttpClt&) = delete;

  // Starts the ping timers, then runs the connection loop on the calling thread until Stop.
  void Start();
  void Stop();
  bool WaitFor() const;  // up to 10 s for the loop to end
  bool ConfigWsReqUrl(const std::string& url, const std::string& origin);
  void ConfigWsOnConnectErr(WsClient::ErrFn fn);
  void ConfigWsOnDis(WsClient::Fn fn);
  void ConfigOnRecvTopic(TopicFn fn);
  void ConfigMonitor(std::shared_ptr<runtime::MonitorSpeedSizeRec> send,
                     std::shared_ptr<runtime::MonitorSpeedSizeRec> recv);
  bool IsConnected() const;
  bool GetTerminated() const;
  std::string LastDisreason() const;
  int GetConnNum() const;
  void BreakConnect(std::string_view reason);

  // Texts: one containing "__topic" goes unchanged, "" sends nothing, "{...}" longer than 3
  // bytes gets "__topic" spliced in front, others go as "__msg". A SuperValue gets its
  // "__topic" set (the caller's value changes); any other value goes as "__msg".
  [[nodiscard]] foundation::Status PublishMessage(const std::string& topic,
                                                  const foundation::Var& value);
  // Comma-separated topics, trimmed; each new one is asked for at once while connected.
  void SubScribleTopic(std::string_view topics);
  // Asks the server while connected (its send error keeps the set), then drops the topics.
  [[nodiscard]] foundation::Status UnsubScribleTopic(std::string_view topics);
  // Every topic followed by ",", in no fixed order.
  std::string GetSubscribleTopics() const;

  WsClient& ws() { return *ws_; }

  // Set before Start.
  int RequestAttachInfoFlag = 0;  // "request-attach" of subscribe commands; -1 leaves it out
  std::string LogTypeStr;
  Fn OnConnectedFunc;

 private:
  friend std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string&, const std::string&,
                                                 WsClientOptions);
  void Wire();
  void SendSubscribe(const std::string& channels);
  void OnConnect();
  bool ListedOnCurrentConn() const;
  void OnRecv(int type, const std::string& bytes);

  std::shared_ptr<WsClient> ws_;
  std::uint64_t objectDNA_ = 0;
  std::string req_url_;
  foundation::GSyncMapGroup<std::string, std::string> scribleChannelsMap_;
  // The connection whose subscribe command listed the topics held then: a topic added later is
  // asked for on it at once, one added before is in that list, so each is asked for once.
  std::mutex subscribeMu_;
  std::weak_ptr<WsConnEx> listedConn_;
  TopicFn onRecvTopic_;
};

std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string& url, const std::string& origin,
                                        WsClientOptions options = {});

}  // namespace net
