/*
 * Turns a command text into a listening TCP channel and fits net::TcpServer to the channel
 * interface. The command is split at "/", its two limits are read, and the factory sets the
 * address, limits and receive callback on the server before it hands the channel out, so they are
 * in place when Start is called. Received blocks go from the server's callback to the channel's
 * listeners; Send goes the other way, to all clients at once. Two monitor records are registered
 * in a process-wide center from construction to destruction.
 */
#include "channels/comm_tcp_svr.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "runtime/logger.h"

namespace channels {
namespace {

// A limit from the command: absent, empty or not a number is 0 (no limit); a number must be
// from 0 up and fit in an int.
std::optional<int> ReadLimit(std::string_view text) {
  // "30" gives 30, "" and "30s" give 0, and "-1" or "99999999999" gives nullopt, on which FromCmd
  // refuses the whole command.
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::invalid_argument || end != text.data() + text.size()) return 0;
  if (ec != std::errc() || v < 0) return std::nullopt;
  return v;
}

bool QueueFlagOn(std::string_view text) {
  return text == "true" || text == "TRUE" || text == "1" || text == "YES" || text == "yes" ||
         text == "是";
}

// Splits off at most `parts` pieces at "/", the last keeping any further "/".
std::vector<std::string_view> SplitN(std::string_view text, std::size_t parts) {
  // With parts 4, "a/5/30/1/x" gives "a", "5", "30" and "1/x". An empty text still gives one empty
  // piece, so FromCmd may read fields[0] unchecked.
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    auto p = text.find('/');
    if (p == std::string_view::npos) break;
    out.push_back(text.substr(0, p));
    text.remove_prefix(p + 1);
  }
  out.push_back(text);
  return out;
}

runtime::Owner<CommTcpSvr> FromCmd(std::string_view command, std::string_view key,
                                   std::size_t parts, bool always_queue) {
  if (!command.starts_with(key)) return {};
  auto fields = SplitN(command.substr(key.size()), parts);
  // A piece the command leaves out reads as empty, so a bare address means no limits.
  auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string_view{}; };
  auto maximum = ReadLimit(field(1));
  auto kick = ReadLimit(field(2));
  if (!maximum || !kick) return {};
  bool queue = always_queue || QueueFlagOn(field(3));
  std::string addr(fields[0]);
  return CommTcpSvr::NewCommTcpSvr(addr, addr, *maximum, *kick, queue);
}

}  // namespace

CommTcpSvr::CommTcpSvr(std::string id, int maximum, int kick_sec)
    : id_(std::move(id)),
      max_(maximum),
      kick_(kick_sec),
      dna_(foundation::NewObjectDNA()),
      server_(net::TcpServer::NewTcpServerEx(id_)) {
  server_->NetInfo = net_info_;
  // The serial keeps the record names apart when two channels have the same id; the destructor
  // must build the same names.
  runtime::DefaultMonitorCenter().AddMonitorRec(foundation::Sprintf("%d_task_io", dna_),
                                                send_task_io_);
  runtime::DefaultMonitorCenter().AddMonitorRec(foundation::Sprintf("%d_task_size", dna_),
                                                send_task_size_);
}

CommTcpSvr::~CommTcpSvr() {
  runtime::DefaultMonitorCenter().RemoveMonitorRec(foundation::Sprintf("%d_task_io", dna_));
  runtime::DefaultMonitorCenter().RemoveMonitorRec(foundation::Sprintf("%d_task_size", dna_));
}

runtime::Owner<CommTcpSvr> CommTcpSvr::NewCommTcpSvr(std::string id, std::string address,
                                                      int maximum, int kick_sec, bool use_queue) {
  auto s = runtime::MakeOwner<CommTcpSvr>(std::move(id), maximum, kick_sec);
  s->server_->SetAddress(std::move(address));
  s->server_->UseQueueSend = use_queue;
  if (maximum > 0) s->server_->SetMaxOnline(static_cast<std::uint32_t>(maximum));
  if (kick_sec > 0) {
    s->server_->ConfigKickTimeOut(kick_sec);
    // Checked every half limit, and never more often than once a second.
    s->server_->ConfigCheckTimeoutInterval(std::max(1, kick_sec / 2));
  }
  // The callback is stored in server_, which the channel owns. Capturing an owner here would close
  // a cycle and keep both alive.
  std::weak_ptr<CommTcpSvr> weak = s.weak();
  s->server_->OnRecvBufEvent = [weak](net::TcpServerClientConnection&, const net::TcpBlock& b) {
    if (auto self = weak.lock()) self->listeners_.Receive(*self, *b, static_cast<int>(b->size()));
  };
  return s;
}

int CommTcpSvr::Send(std::span<const std::uint8_t> bytes, int n) {
  if (n > 0 && static_cast<std::size_t>(n) < bytes.size()) bytes = bytes.first(n);
  const int online = static_cast<int>(server_->GetOnlineCnt());
  if (online == 0) return 0;
  auto block = net::MakeTcpBlock(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  const int refused = server_->Send2All(block);
  // With 3 clients online, 2 refusals still count as sent and 3 give 0.
  if (refused >= online) return 0;
  // Counted once some client took the block: bytes that went to nobody were not sent.
  send_task_size_->Delta(static_cast<std::int64_t>(bytes.size()));
  return static_cast<int>(bytes.size());
}

void CommTcpSvr::Start() {
  runtime::Log()->Infof("%s侦听地址:%s", id_, server_->GetAddr());
  auto st = server_->Start();
  if (!st) {
    runtime::Log()->Errf("%s侦听地址:%s 出现异常:%v", id_, server_->GetAddr(), st.error().text);
    return;
  }
  runtime::Log()->Infof("%s等待连接", id_);
}

void CommTcpSvr::Stop() { server_->Stop(); }

runtime::Owner<CommTcpSvr> NewCommTcpSvrFromCmd(std::string_view command) {
  return FromCmd(command, "tcpsvr://", 4, false);
}

runtime::Owner<CommTcpSvr> NewCommASyncTcpSvrFromCmd(std::string_view command) {
  // Only three pieces are split, so text after the kick-out stays joined to it: "30/1" is not a
  // number and reads as 0.
  return FromCmd(command, "tcpsvr2://", 3, true);
}

}  // namespace channels
