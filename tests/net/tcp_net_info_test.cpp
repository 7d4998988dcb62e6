/*
 * Drives the traffic counters directly, without any sockets, and checks three views of them: the
 * raw getters, the display strings handed to a callback, and the HTML page that embeds them as a
 * record. Totals move with each Do call while counting is enabled, whereas speeds change only
 * through CalcSpeed. Each test builds its own counter object, so no state carries over between
 * them.
 */
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "foundation/super_value.h"
#include "net/json_pages.h"
#include "net/net_info.h"
#include "net/net_info_page.h"

namespace net {
namespace {

TEST(QebNetInfo, CountsUnlessSwitchedOff) {
  QebNetInfo info;
  info.DoConnect();
  info.DoConnect();
  info.DoConnect();
  info.DoDisconnect();
  info.DoRecvBytes(100);
  info.DoRecvBytes(100);
  // Events are ignored while disabled, but earlier totals stay: the connect, disconnect and 5-byte
  // calls leave no trace, and counting resumes with the 7 bytes sent below.
  info.SetEnable(false);
  info.DoConnect();
  info.DoDisconnect();
  info.DoRecvBytes(5);
  info.DoSendBytes(5);
  info.SetEnable(true);
  info.DoSendBytes(7);
  // Three connects less one disconnect leave 2 online, while the maximum keeps the peak of 3.
  EXPECT_EQ(info.OnlineCnt(), 2);
  EXPECT_EQ(info.MaxOnlineCnt(), 3);
  EXPECT_EQ(info.ConCnt(), 3u);
  EXPECT_EQ(info.DisCnt(), 1u);
  EXPECT_EQ(info.RecvBytes(), 200u);
  EXPECT_EQ(info.RecvIOCnt(), 2u);
  EXPECT_EQ(info.SendBytes(), 7u);
  EXPECT_EQ(info.SendIOCnt(), 1u);
}

TEST(QebNetInfo, DisplayValuesInOrder) {
  QebNetInfo info;
  info.DoRecvBytes(2048);
  std::vector<std::string> keys;
  std::string recvinfo, recvio;
  // Only the two string entries are cast, since any_cast throws when the held type differs.
  info.GetInfoCb([&](const std::string& k, const std::any& v) {
    keys.push_back(k);
    if (k == "recvinfo") recvinfo = std::any_cast<std::string>(v);
    if (k == "recvio") recvio = std::any_cast<std::string>(v);
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"online", "max_online_cnt", "dis_cnt", "con_cnt",
                                            "recvinfo", "sendinfo", "recvio", "sendio"}));
  EXPECT_EQ(recvinfo, "0 B(s) 2.00 KB ");  // sizes end in a blank
  EXPECT_EQ(recvio, "0(s) 1");
}

TEST(QebNetInfo, SpeedsComeFromTheSecondComputationAndSurviveAReset) {
  QebNetInfo info;
  info.CalcSpeed();  // the first only takes the snapshots
  EXPECT_TRUE(info.SpeedTaskRunning());
  info.DoRecvBytes(1'000'000);
  info.CalcSpeed();
  EXPECT_GT(info.SpeedRecvBytes(), 1'000'000u);  // a million bytes in far less than a second
  EXPECT_EQ(info.SpeedRecvIO() > 0, true);
  // Saved before the reset, which zeroes the totals yet must leave the last computed speed as it
  // was.
  const auto speed = info.SpeedRecvBytes();
  info.ResetInfo();
  EXPECT_EQ(info.RecvBytes(), 0u);
  EXPECT_EQ(info.SpeedRecvBytes(), speed);
  EXPECT_FALSE(info.SpeedTaskRunning());
}

TEST(NetInfoPage, ValuesCaptionsAndExtension) {
  QebNetInfo info;
  info.DoConnect();
  HttpResponseWriter w;
  ResponseNetInfoEx(&w, info, [](foundation::SuperValue& captions, foundation::SuperValue& values) {
    values.SetKeyInt("ntrip_cnt", 4);
    values.SetKeyInt("extra", 1);
    EXPECT_EQ(captions.StringByName("online", ""), "在线数");
  });
  // Rebuilds the whole expected record, because the check compares serialized text; a zero size
  // reads "0 B" with no trailing blank.
  foundation::SuperValue values = foundation::NewSVObject();
  values.SetKeyInt("online", 1);
  values.SetKeyInt("max_online_cnt", 1);
  values.SetKeyInt("dis_cnt", 0);
  values.SetKeyInt("con_cnt", 1);
  values.SetKeyString("recvinfo", "0 B(s) 0 B");
  values.SetKeyString("sendinfo", "0 B(s) 0 B");
  values.SetKeyString("recvio", "0(s) 0");
  values.SetKeyString("sendio", "0(s) 0");
  values.SetKeyString("run-secs", "");
  values.SetKeyInt("ntrip_cnt", 4);
  values.SetKeyInt("extra", 1);
  const std::string page = w.BodyText();
  // The record is embedded as a JavaScript literal of its compact JSON text.
  EXPECT_NE(page.find(JsStringLiteral(values.AsJSONBytes(true))), std::string::npos);
  // Skips the opening quote and matches six bytes, so only the caption's start is checked.
  EXPECT_NE(page.find(JsStringLiteral("持续运行时间").substr(1, 6)), std::string::npos);
}

}  // namespace
}  // namespace net
