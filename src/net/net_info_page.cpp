/*
 * Turns one statistics record into a caption/value status page. The record's display values are
 * converted into a JSON object, the run time is added, and a second object maps member names to
 * captions. The extend callback may then alter both before they are serialized and handed to the
 * record page writer.
 */
#include "net/net_info_page.h"

#include <any>
#include <string>
#include <utility>

#include "foundation/time_text.h"
#include "net/json_pages.h"

namespace net {
namespace {

// Covers the names from both GetInfoCb and GetInfoCbDetail. The page's rows come from the values,
// so a caption whose member is absent, such as "ntrip_cnt" unless extend adds it, shows nothing.
constexpr std::pair<const char*, const char*> kCaptions[] = {
    {"online", "在线数"},
    {"max_online_cnt", "最大在线数"},
    {"ntrip_cnt", "Ntrip在线数"},
    {"dis_cnt", "断线次数"},
    {"con_cnt", "连接次数"},
    {"recvinfo", "接收信息"},
    {"sendinfo", "发送信息"},
    {"recvio", "接收IO"},
    {"sendio", "发送IO"},
    {"recv_bytes", "接收字节"},
    {"send_bytes", "发送字节"},
    {"speed_recvbytes", "接收字节(每秒)"},
    {"speed_sendbytes", "发送字节(每秒)"},
    {"recv_io", "接收IO(次)"},
    {"send_io", "发送IO(次)"},
    {"speed_recvio", "接收IO(次/s)"},
    {"speed_sendio", "发送IO(次/s)"},
    {"run-secs", "持续运行时间"},
};

foundation::Var ToVar(const std::any& v) {
  // The pointer form of any_cast yields null on a mismatch and does not throw. Types must match
  // exactly: an std::int64_t would fall through to nullptr.
  if (const auto* i = std::any_cast<std::int32_t>(&v)) return *i;
  if (const auto* u = std::any_cast<std::uint64_t>(&v)) return *u;
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  return nullptr;
}

}  // namespace

std::atomic<std::int64_t>& ProcessRunSecs() {
  static std::atomic<std::int64_t> secs{0};
  return secs;
}

void ResponseNetInfoEx(HttpResponseWriter* w, const QebNetInfo& info,
                       const NetInfoExtendFunc& extend) {
  foundation::SuperValue values = foundation::NewSVObject();
  foundation::SuperValue captions = foundation::NewSVObject();
  info.GetInfoCb([&](const std::string& key, const std::any& v) {
    values.SetKeyValue(key, ToVar(v));
  });
  values.SetKeyString("run-secs", foundation::HumanTimeStr(ProcessRunSecs().load()));
  for (const auto& [k, c] : kCaptions) captions.SetKeyString(k, c);
  // Runs last, so that extend finds the built-in members and captions already in place.
  if (extend) extend(captions, values);
  JSON2TableRec(w, captions.AsJSONBytes(false), values.AsJSONBytes(true));
}

}  // namespace net
