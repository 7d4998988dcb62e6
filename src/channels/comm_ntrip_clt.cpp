/*
 * Runs an NTRIP client connection as a channel and keeps it within working hours. The client's
 * callbacks pass data, connects and losses to the listeners and stretch the reconnect wait after
 * refusals. A timer that arms itself again after each round checks the hours, drops a silent
 * connection and sends the position, which may be fixed, jittered or taken from a path. The
 * settings, the position and the timer are guarded by mu_, while the run flag and the back-off are
 * atomics. The connect string, user agent and position can be set only while the channel is not
 * running.
 */
#include "channels/comm_ntrip_clt.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "channels/comm_factory.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/super_value.h"
#include "foundation/text.h"
#include "foundation/url_escape.h"
#include "net/io_runner.h"
#include "ntrip/ntrip_request.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace channels {
namespace {

using foundation::Sprintf;

// Degrees of latitude and of longitude per kilometre.
constexpr double kLatDegPerKm = 0.009009009009009;
// One figure for all latitudes, though a degree of longitude shortens towards the poles, so
// offsets in longitude are approximate.
constexpr double kLngDegPerKm = 0.0103728517984788;
constexpr std::string_view kOutOfHours = "断开连接, 超出工作时段!";
constexpr auto kPathHttpTimeout = std::chrono::seconds(30);

// The channel whose event this thread delivers, so that Stop from inside a listener callback
// does not close the connection under the very task that delivers the event.
thread_local const void* tls_delivering = nullptr;

// Restores the previous mark instead of clearing it, so that a delivery nested inside another
// channel's delivery on the same thread leaves the outer mark in place.
struct DeliveryMark {
  explicit DeliveryMark(const void* c) : prev(std::exchange(tls_delivering, c)) {}
  ~DeliveryMark() { tls_delivering = prev; }
  DeliveryMark(const DeliveryMark&) = delete;
  DeliveryMark& operator=(const DeliveryMark&) = delete;
  const void* prev;
};

// A double, so that the scaling below keeps its fraction: with a draw of 50, R(100) * 2 / 100 /
// 1000 is 0.001, where whole-number division would give 0.
double R(std::int64_t n) { return static_cast<double>(foundation::RandIntn(n)); }

// "start" and "end" take a duration with units only ("8h", "90m"); a clock time or a bare
// number counts as 0.
foundation::Duration DurationOnly(std::string_view text) {
  // "8h" ends in a letter and goes on; "08:30" and "10" end in a digit and give 0. The colon test
  // below catches forms such as "8:30h". The cast is needed because isalpha is undefined for
  // negative values.
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.back()))) {
    return foundation::Duration(0);
  }
  if (text.find(':') != std::string_view::npos) return foundation::Duration(0);
  return foundation::ParseDuration(text);
}

// The body of an http:// GET, or the error text.
foundation::Result<std::string> HttpGetBody(const std::string& url) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  auto u = boost::urls::parse_uri(url);
  if (!u) return foundation::Fail(u.error().message());
  if (u->scheme() != "http") return foundation::Fail("unsupported protocol scheme " + std::string(u->scheme()));
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  boost::system::error_code ec;
  boost::asio::ip::tcp::resolver resolver(io);
  const std::string port = u->has_port() ? std::string(u->port()) : "80";
  auto eps = resolver.resolve(std::string(u->host()), port, ec);
  if (ec) return foundation::Fail(ec.message());
  stream.expires_after(kPathHttpTimeout);
  stream.connect(eps, ec);
  if (ec) return foundation::Fail(ec.message());
  std::string target(u->encoded_target());
  if (target.empty()) target = "/";
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, u->host());
  req.set(http::field::connection, "close");
  stream.expires_after(kPathHttpTimeout);
  http::write(stream, req, ec);
  if (ec) return foundation::Fail(ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A body over 8 MiB makes the read fail, so the parser is not done and the caller gets an error
  // instead of part of a path.
  parser.body_limit(8 * 1024 * 1024);
  stream.expires_after(kPathHttpTimeout);
  http::read(stream, buf, parser, ec);
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  if (!parser.is_done()) return foundation::Fail(Sprintf("body: %s", ec ? ec.message() : "incomplete"));
  // Redirects are not followed: a 301 comes back as the error "status 301".
  if (parser.get().result_int() != 200) {
    return foundation::Fail(Sprintf("status %d", static_cast<std::int64_t>(parser.get().result_int())));
  }
  return parser.get().body();
}

}  // namespace

CommNtripClient::CommNtripClient() : client_(ntrip::NtripClient::NewNtripClient()) {}

CommNtripClient::~CommNtripClient() {
  flag_.store(0);
  std::lock_guard lk(mu_);
  if (timer_) timer_->cancel();
}

runtime::Owner<CommNtripClient> CommNtripClient::NewCommNtripClient() {
  // Two steps, because weak_from_this yields nothing while the constructor runs; a channel made
  // without Bind would deliver no events.
  auto c = runtime::MakeOwner<CommNtripClient>();
  c->Bind();
  return c;
}

void CommNtripClient::Bind() {
  // The client is owned by this object and keeps these callbacks, so a shared pointer in them
  // would form a cycle and the channel would never be freed.
  std::weak_ptr<CommNtripClient> weak = weak_from_this();
  client_->SetOnRecvBuffer([weak](ntrip::NtripClient&, const net::TcpBlock& b) {
    auto self = weak.lock();
    if (!self) return;
    // Data after an accepted request: the caster takes us again, so the back-off ends.
    if (self->backoff_ms_.load() != self->base_ms_.load()) {
      self->backoff_ms_.store(self->base_ms_.load());
      self->client_->TcpClient().ConfigReconnectInterval(
          std::chrono::milliseconds(self->base_ms_.load()));
    }
    DeliveryMark mark(self.get());
    self->listeners_.Receive(*self, *b, static_cast<int>(b->size()));
  });
  client_->SetOnConnected([weak](ntrip::NtripClient&) {
    auto self = weak.lock();
    if (!self) return;
    // Set before the listeners hear of the connect, so that a loss or a stop from then on finds a
    // connect to match.
    self->up_.store(true);
    DeliveryMark mark(self.get());
    self->listeners_.Connect(*self);
  });
  client_->SetOnDisconnected([weak](ntrip::NtripClient& c) {
    auto self = weak.lock();
    if (!self) return;
    // Exactly one disconnect per connect: a stop may have told it already.
    if (!self->up_.exchange(false)) return;
    runtime::Log()->Infof("[%s]断开连接:%s", c.String(), c.LastDisreason());
    DeliveryMark mark(self.get());
    self->listeners_.Disconnect(*self);
  });
  client_->SetOnRefused([weak](ntrip::NtripClient& c, const std::string& reason) {
    auto self = weak.lock();
    if (!self) return;
    // Each refusal doubles the wait up to kMaxBackOff: from a base of 5 s it goes to 10 s, then 20
    // s, as far as the cap allows. The max below keeps the wait from falling under a base that is
    // larger than the cap.
    const auto next = std::min<std::int64_t>(self->backoff_ms_.load() * 2,
                                             std::chrono::milliseconds(kMaxBackOff).count());
    self->backoff_ms_.store(std::max(next, self->base_ms_.load()));
    c.TcpClient().ConfigReconnectInterval(std::chrono::milliseconds(self->backoff_ms_.load()));
    runtime::Log()->Warnf("[%s]%s, %d秒后重连", c.String(), reason, self->backoff_ms_.load() / 1000);
  });
  client_->TcpClient().BeforeConnectCb = [weak](net::ASyncTcpClientEx&) {
    auto self = weak.lock();
    if (!self) return false;
    {
      // The lock is released before CheckCanConnect, which takes mu_ itself. gate_ is set once
      // SetConfig has been given a start time or a list of sections.
      std::lock_guard lk(self->mu_);
      if (!self->gate_) return true;
    }
    if (!self->CheckCanConnect()) return false;
    runtime::Log()->Debugf("[%s]工作时段, 允许连接!", self->String());
    return true;
  };
}

// Read when the timer is next armed: the first delay at the next Start, the period at the end of
// the next check.
void CommNtripClient::ConfigTicks(std::chrono::milliseconds first, std::chrono::milliseconds period) {
  first_ms_.store(first.count());
  period_ms_.store(period.count());
}

void CommNtripClient::ConfigReconnectInterval(std::chrono::milliseconds d) {
  // 200 ms becomes 1 s. Base and back-off are set together, so a stretched wait from earlier
  // refusals ends here too.
  d = std::max<std::chrono::milliseconds>(d, std::chrono::seconds(1));
  base_ms_.store(d.count());
  backoff_ms_.store(d.count());
  client_->TcpClient().ConfigReconnectInterval(d);
}

foundation::Time CommNtripClient::NowT() const { return NowFunc ? NowFunc() : foundation::Now(); }

int CommNtripClient::Send(std::span<const std::uint8_t> bytes, int n) {
  if (n <= 0) return n;
  // An n beyond the span is cut to its size. The bytes are copied into a block of their own, so
  // the caller may reuse its buffer.
  const auto len = std::min(static_cast<std::size_t>(n), bytes.size());
  // A refused block (queue full, no connection) is counted by the client and reported as 0.
  return client_->PostBuffer(net::MakeTcpBlock(
      std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len))));
}

void CommNtripClient::Start() {
  client_->Open();
  // Must be 1 before the timer fires: OnCheck ends without arming again when it finds 0. From here
  // on the setters refuse changes.
  flag_.store(1);
  Arm(std::chrono::milliseconds(first_ms_.load()));
}

void CommNtripClient::Stop() {
  if (tls_delivering == this) {
    // From a listener callback: the close runs on a worker, after this delivery.
    auto self = shared_from_this();
    // The task holds a shared pointer, so the channel lives until the close has run. Stop returns
    // before that, and a refused post leaves the connection open with a warning in the log.
    auto posted = runtime::DefaultWorkers().PostTaskFunc(std::string("comm.ntripclt.stop"),
                                                         [self] { self->StopNow(); });
    if (posted) return;
    runtime::Log()->Warnf("[%s]异步关闭失败: %s", String(), posted.error().text);
    return;
  }
  StopNow();
}

void CommNtripClient::StopNow() {
  client_->CloseAndWait();
  // A stop may end the connection's loop before its read fails, and then the connection
  // reports no loss; the listeners still hear of it, once.
  if (up_.exchange(false)) {
    runtime::Log()->Infof("[%s]断开连接:%s", String(), client_->LastDisreason());
    listeners_.Disconnect(*this);
  }
  // Cleared before the timer is cancelled: a check that is already under way may still arm it once
  // more, and that round then ends at once in OnCheck.
  flag_.store(0);
  std::lock_guard lk(mu_);
  if (timer_) timer_->cancel();
}

bool CommNtripClient::SetConnectString(std::string_view text) {
  if (flag_.load() == 1) return false;
  return client_->SetConnectString(text);
}

bool CommNtripClient::SetUserAgent(std::string text) {
  if (flag_.load() == 1) return false;
  client_->SetUserAgent(std::move(text));
  return true;
}

// Takes "lng,lat", a whole sentence, or empty text to send no position. Returns false while the
// channel runs.
bool CommNtripClient::SetNMEA(std::string_view text) {
  if (flag_.load() == 1) return false;
  std::lock_guard lk(mu_);
  if (text.empty()) {
    nmea_.reset();
    lng0_ = lat0_ = height0_ = 0;
    return true;
  }
  gnss::NMEA rec;
  const auto comma = text.find(',');
  // Exactly one comma means a pair: "113.5,22.5" is longitude 113.5 and latitude 22.5, and a part
  // that is no number counts as 0. The default sentence supplies the remaining fields.
  if (comma != std::string_view::npos && text.find(',', comma + 1) == std::string_view::npos) {
    rec.ParseText(kDefaultGGA);
    rec.SetLng(foundation::StrToFloat64Def(foundation::Trim(text.substr(0, comma)), 0));
    rec.SetLat(foundation::StrToFloat64Def(foundation::Trim(text.substr(comma + 1)), 0));
    rec.UpdateUTCTime();
    runtime::Log()->Infof("[%s]经纬度转换GGA:%s", client_->String(), rec.Encode());
  } else {
    rec.ParseText(text);  // an unreadable sentence still leaves a record that is sent
  }
  // Kept apart from the record as the origin of the jitter, since SendPosition overwrites the
  // record's own coordinates.
  lng0_ = rec.GetLng();
  lat0_ = rec.GetLat();
  height0_ = foundation::StrToFloat64Def(rec.Height, 0);
  nmea_ = std::move(rec);
  return true;
}

std::optional<gnss::NMEA> CommNtripClient::Position() const {
  // Returns a copy made under the lock, because the timer's rounds change the record in place.
  std::lock_guard lk(mu_);
  return nmea_;
}

bool CommNtripClient::HasPath() const {
  std::lock_guard lk(mu_);
  return path_.has_value();
}

// A key that is absent goes back to its default, so a second call replaces the hours, jitter,
// online cycle and path of the first. Text that cannot be parsed changes nothing.
void CommNtripClient::SetConfig(std::string_view text) {
  if (text.size() < 2) return;
  auto parsed = foundation::NewSVFromBuf(text);
  if (!parsed) {
    runtime::Log()->Warnf("配置是非法的JSON:%s", parsed.error().text);
    return;
  }
  const foundation::SuperValue& conf = *parsed;
  if (!conf) {
    runtime::Log()->Warn("配置是非法的JSON");
    return;
  }
  const std::string ua = conf.AsString("useragent", "");
  if (!ua.empty() && flag_.load() != 1) client_->SetUserAgent(ua);
  std::string sections;
  {
    std::lock_guard lk(mu_);
    rand_m_ = conf.AsFloat64("rand", 0);
    // The spread in seconds counts only together with "rand"; without it the working times are not
    // shifted.
    rand_sec_ = rand_m_ > 0 ? static_cast<int>(conf.AsInt("rand-sec", 600)) : 0;
    start_ = DurationOnly(conf.AsString("start", ""));
    end_ = DurationOnly(conf.AsString("end", ""));
    sections_.reset();
    online_m_ = conf.AsInt64("online-m", 0);
    offline_m_ = conf.AsInt64("offline-m", 0);
    runtime::Log()->Infof("[%s]:online-m:%d, offline-m:%d", client_->String(), online_m_, offline_m_);
    // A start time wins over the section lists. "0h" counts as no start, so the sections are read
    // then.
    if (start_.count() > 0) {
      ShiftWorkTimes();
      gate_ = true;
    } else {
      sections = conf.AsString("timesection", "");
      if (sections.empty()) sections = conf.AsString("timesections", "");
      if (!sections.empty()) {
        foundation::MultiTimeSection list;
        list.Parse(sections);
        if (rand_sec_ > 0) {
          list.AddRandSecForStart(rand_sec_);
          list.AddRandSecForEnd(rand_sec_);
        }
        runtime::Log()->Infof("[now:%s]设定多工作时间段:%s",
                              foundation::DurationStr(foundation::TimeInLocalToday(NowT())),
                              list.String());
        sections_ = std::move(list);
        gate_ = true;
      }
    }
  }
  // Called without mu_: it may wait on a file or an HTTP server, and it takes the lock itself to
  // store the result.
  ReadPath(conf.AsString("gen-path", ""), conf.AsFloat64("gen-speed", 100));
}

// Holds mu_.
void CommNtripClient::ShiftWorkTimes() {
  // Drawn once per configuration, separately for both ends: a draw of 120 moves a start of 8h to
  // 08:02:00. The times stay offsets from midnight, so the same shift holds on later days.
  if (rand_sec_ > 0) {
    start_ += std::chrono::seconds(foundation::RandIntn(rand_sec_));
    end_ += std::chrono::seconds(foundation::RandIntn(rand_sec_));
  }
  const auto midnight = foundation::StartOfADay(NowT().Local());
  runtime::Log()->Infof("[%s]工作时间: %s-%s", client_->String(),
                        foundation::DateTimeString(midnight.Add(start_)),
                        foundation::DateTimeString(midnight.Add(end_)));
}

// The spec is tried as a file name, then as a URL if it starts with "http", and is otherwise taken
// as the path text itself.
void CommNtripClient::ReadPath(std::string_view spec, double speed) {
  std::optional<gnss::GenPoint> path;
  if (!spec.empty()) {
    const std::string name(spec);
    std::string text;
    bool failed = false;
    std::error_code fe;
    // The error_code form does not throw when the spec is path text that makes no valid file name.
    if (std::filesystem::is_regular_file(name, fe)) {
      std::ifstream in(name, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      if (!in.good() && !in.eof()) {
        runtime::Log()->Warnf("gen-path文件(%s)读取异常: %s", name, "read error");
        failed = true;
      } else {
        text = ss.str();
      }
    } else if (spec.starts_with("http")) {
      auto body = HttpGetBody(name);
      if (!body) {
        runtime::Log()->Warnf("gen-path Http读取(%s)读取异常:%s", name, body.error().text);
        failed = true;
      } else {
        text = std::move(*body);
      }
    } else {
      text = name;
    }
    if (!failed && text.empty()) {
      runtime::Log()->Warnf("gen-path 未知的路径:%s, 读取失败", name);
    } else if (!failed) {
      gnss::GenPoint g;
      g.onCalcuTEvent = [speed](double x1, double y1, double x2, double y2) {
        // A distance of 1000 at speed 100 gives 600; any fraction is cut off.
        return static_cast<std::uint64_t>(gnss::CalcuDis(x1, y1, x2, y2) / speed * 60);
      };
      if (g.AddFxiedPointFromParseText(text) > 0) {
        runtime::Log()->Infof("gen-path 路径解析成功, 全程需要:%s",
                              foundation::HumanTimeStr(static_cast<std::int64_t>(g.MaxT())));
        path = std::move(g);
      } else {
        runtime::Log()->Warnf("gen-path 未知的路径:%s, 解析路径失败, 无法解析点", name);
      }
    }
  }
  std::lock_guard lk(mu_);
  // Stored even when nothing could be read, so an empty spec or a failed load removes the earlier
  // path.
  path_ = std::move(path);
}

bool CommNtripClient::CheckOnlineOfflineInterval() {
  std::lock_guard lk(mu_);
  if (online_m_ <= 0) return true;
  // Without an offline part the cycle is filled up to an hour: 10 minutes online gives 50 offline.
  if (offline_m_ <= 0) offline_m_ = 60 - online_m_;
  const std::int64_t cycle = online_m_ + offline_m_;
  if (cycle <= 0) return true;
  // Counted from the Unix epoch, not from Start, so channels with the same settings switch
  // together. With 20 online and 10 offline, minute 45 leaves 15 and is online, while minute 55
  // leaves 25 and is offline.
  const std::int64_t minutes = NowT().Unix() / 60;
  return minutes % cycle < online_m_;
}

bool CommNtripClient::CheckCanConnect() {
  const auto now = NowT().Local();
  {
    std::lock_guard lk(mu_);
    if (sections_ && sections_->Count() > 0) {
      if (sections_->IsIn(foundation::TimeInLocalToday(now)).empty()) return false;
    } else if (start_.count() != 0 && end_.count() != 0) {
      const auto midnight = foundation::StartOfADay(now);
      // Both ends count from the same midnight and are themselves excluded: 8h to 20h admits
      // 12:00, while 22h to 6h admits no time.
      if (!(now.After(midnight.Add(start_)) && now.Before(midnight.Add(end_)))) return false;
    }
  }
  // Hours and online cycle must both agree. mu_ is free again here, as the callee locks it.
  return CheckOnlineOfflineInterval();
}

void CommNtripClient::Arm(std::chrono::milliseconds after) {
  std::lock_guard lk(mu_);
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(net::SharedIo());
  // Setting a new expiry cancels a wait still pending, whose handler then gets an error and
  // returns, so no second chain of checks starts.
  timer_->expires_after(after);
  std::weak_ptr<CommNtripClient> weak = weak_from_this();
  timer_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnCheck();
  });
}

void CommNtripClient::OnCheck() {
  if (flag_.load() == 0) return;
  auto& tcp = client_->TcpClient();
  if (CheckCanConnect()) {
    const int limit = RecvTimeOutSec.load();
    if (tcp.Connected() && tcp.CheckRecvTimeOut(limit)) {
      client_->CheckKickOut(limit);
      runtime::Log()->Infof("[%s]超时无数据返回断开连接", String());
    }
    SendPosition();
  } else if (tcp.Connected()) {
    runtime::Log()->Infof("[%s]%s", String(), kOutOfHours);
    client_->RequestDisconnect(kOutOfHours);
  }
  // Armed last, so the next round is not scheduled until this one has done its work.
  Arm(std::chrono::milliseconds(period_ms_.load()));
}

// Holds mu_.
void CommNtripClient::ApplyJitter(gnss::NMEA& rec, double lng, double lat) {
  rec.SetLat(lat);
  rec.SetLng(lng);
  rec.DGPSAge = Sprintf("%d", static_cast<std::int64_t>(foundation::RandIntn(2) + 1));
  // A draw of 60 gives 0.9 + 0.3, written as "1.2".
  rec.HDOP = Sprintf("%.1f", 0.9 + R(100) * 0.5 / 100);
}

void CommNtripClient::SendPosition() {
  if (flag_.load() != 1 || client_->GetState() != 1) return;
  std::vector<std::uint8_t> buf;
  {
    std::lock_guard lk(mu_);
    if (!nmea_) return;
    gnss::NMEA& rec = *nmea_;
    bool changed = false;
    if (path_) {
      const auto pos = path_->GenPointNowUnixSec();
      if (pos.found) {
        if (rand_m_ > 0) {
          // rand_m_ is in metres: 10 with a draw of 50 gives 5 m, or 0.005 km, about 0.000045
          // degrees. The longitude offset does not depend on rand_m_; the same draw gives 0.25 m.
          const double lat = pos.y + R(100) * rand_m_ / 100 / 1000 * kLatDegPerKm;
          const double lng = pos.x + R(100) * 0.5 / 100 / 1000 * kLngDegPerKm;
          ApplyJitter(rec, lng, lat);
        }
        changed = true;
      }
    } else if (rand_m_ > 0) {
      const auto now = foundation::Now();
      // The first round moves the position at once. After that the threshold is drawn anew at each
      // check: a draw of 50 asks for more than 30 s since the last move.
      if (change_t_.IsZero() || foundation::SecondSub(change_t_, now) > 60.0 * R(100) / 100) {
        // Added to the configured origin, not to the last position, so repeated moves do not drift
        // away.
        const double lat = lat0_ + R(100) * rand_m_ / 100 / 1000 * kLatDegPerKm;
        const double lng = lng0_ + R(100) * 2 / 100 / 1000 * kLngDegPerKm;
        ApplyJitter(rec, lng, lat);
        change_t_ = now;
        changed = true;
      }
    }
    if (changed) {
      // Without a starting height the record's height fields stay as they are. A draw of 50 adds
      // 0.025.
      if (height0_ != 0) {
        rec.Height = Sprintf("%.3f", height0_ + R(100) * 0.05 / 100);
        rec.HeightGeoid = "0.00";
      }
      runtime::Log()->Debugf("[%s]改变NMEA:%.6f %.6f, %s M, NMEA:%s", client_->String(), rec.GetLng(),
                             rec.GetLat(), rec.Height, rec.Encode());
    }
    // Refreshed on each send, so an unmoved position also goes out with the current time.
    rec.UpdateUTCTime();
    buf = rec.EncodeBuf();
  }
  // The record was encoded under mu_; posting needs only the buffer, so the lock is not held while
  // the client works.
  client_->PostBuffer(net::MakeTcpBlock(std::move(buf)));
}

runtime::Owner<CommNtripClient> NewCommNtripClientFromCmd(std::string_view command) {
  const bool ex = command.starts_with("ntripcltex://");
  // The two prefixes cannot be confused: after "ntripclt" one goes on with "ex" and the other with
  // ":".
  const std::string_view key = ex ? "ntripcltex://" : "ntripclt://";
  if (!command.starts_with(key)) return {};
  // Read as the client plug-ins read it, refusing what a password holding "/" leaves.
  const std::string_view rest = command.substr(key.size());
  ntrip::NtripCltConnParts p = ntrip::ParseNtripClientConnectString(rest);
  // Refused only when address and mount point are both missing; one of them is enough to make a
  // channel.
  if (p.addr.empty() && p.mountpoint.empty()) return {};
  auto c = CommNtripClient::NewCommNtripClient();
  c->SetUser(std::move(p.user), std::move(p.pass));
  c->SetHost(std::move(p.addr));
  if (!p.nmea.empty()) c->SetNMEA(p.nmea);
  if (!p.fourth.empty()) c->SetConfig(p.fourth);
  c->SetMountPoint(std::move(p.mountpoint));
  if (ex) c->SetTrimNtripShake(true);
  return c;
}

foundation::Result<runtime::Owner<I_Comm>> NewCommNtripClientExFromCmd(std::string_view command) {
  auto c = NewCommNtripClientFromCmd(command);
  // The command carries the user and password, so the error text shows it masked.
  if (!c) return foundation::Fail(Sprintf("非法的命令行参数(%s)", MaskConfiguredText(command)));
  return runtime::Owner<I_Comm>(std::move(c));
}

}  // namespace channels
