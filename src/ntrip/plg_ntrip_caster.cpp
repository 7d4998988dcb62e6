#include "ntrip/plg_ntrip_caster.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/time_text.h"
#include "net/http_client.h"
#include "net/json_pages.h"
#include "net/net_info_page.h"
#include "ntrip/caster_admission.h"
#include "ntrip/ntrip_request.h"
#include "ntrip/stream_pace.h"
#include "plugin/plug_creator.h"
#include "runtime/logger.h"
#include "runtime/time_wheel.h"
#include "runtime/workers.h"

namespace ntrip {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kOpenCaster = "uploads and rovers are not authenticated";
constexpr std::string_view kCltDecodeFail = "解码NtripClient信息异常:\r\nfrom:%s\r\n%s\r\n%s";
constexpr std::string_view kUserLogin = "用户登陆[%s]";
constexpr std::string_view kForwardFail = "转发数据出现了异常:%s";
constexpr std::string_view kSvrDown = "NtripSvr链接断线:%s";
constexpr std::string_view kCltDown = "NtripClt链接断线:%s";
constexpr std::string_view kUnsubFail = "NtripClt(%s)通道数据(%s)退订失败";
constexpr std::string_view kSplitLog = "分流";
constexpr std::string_view kRecordColumns = R"j([{"id":"info","width":"200px"}])j";
constexpr std::string_view kStatusSendFail = "[%s]err:%s";
constexpr int kAuthParallel = 3;
constexpr int kReportAdmit = 1, kReportGone = 2, kReportPeriodic = 3;

// "12" -> 12; text that is not a 32-bit decimal counts as 0.
int ParseSecs(const std::string& text) {
  int out = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return out;
}

void Nothing() {}

// Threads of the caster's connections; rover writes of a mount point are spread over as many
// lanes. Beyond 8 loopback writes gain nothing.
int IoThreads() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

}  // namespace

// The rovers of one mount point, as one subscriber of the hub. Each rover sits in one lane for
// as long as it is admitted, and a lane's deliveries run one after another on the lane's strand,
// so every rover sees the blocks in dispatch order; the lane only hands the blocks to each
// rover's own writer, so no rover's socket holds up another. Blocks that come while a lane's
// wake-up waits for its turn join that wake-up: each rover then gets them all in one gathered
// write, under one lock of its own, so a lane that falls behind catches up in fewer and bigger
// writes instead of one per block per rover. A rover whose writer has no room is handed
// nothing: the lane keeps the blocks (once for all its rovers) and hands them on when the
// writer has sent half its bound, so however much reaches a lane at once, a rover that takes
// it is never dropped; one that, without room, falls a further bound behind and takes nothing
// is too slow.
// Rovers fill lanes of about kLaneRovers: a few rovers share one lane, as a walk over them
// costs less than waking further threads, and a mount point with many spreads them over more
// lanes than there are I/O threads, so a thread that is held up (preempted on a busy machine)
// holds up one slice while the other threads take the rest, where one lane per thread made its
// whole share wait.
struct PlgNtripCaster::RoverFanout : std::enable_shared_from_this<RoverFanout> {
  struct Rover {
    std::weak_ptr<GnssCasterConn> conn;
    const GnssCasterConn* at = nullptr;
    // The lane's strand only, once the rover is in the lane's list.
    struct Cursor {
      std::uint64_t next = 0;  // the number of the next block the rover is to be handed
      // When the kernel is next asked whether a rover far behind takes nothing: not before
      // it may have taken nothing for long enough.
      std::chrono::steady_clock::time_point look_at{};
    };
    std::shared_ptr<Cursor> cur;
  };
  using Rovers = std::vector<Rover>;
  // What a lane's wake-up takes, held apart from the lane's strand so that a wake-up still
  // queued when the mount point goes holds nothing of the I/O context.
  struct LaneQueue {
    std::mutex mu;  // the fields up to `scheduled`
    std::shared_ptr<const Rovers> rovers = std::make_shared<const Rovers>();  // copy on write
    std::vector<net::TcpBlock> fresh;  // come since the last wake-up, numbered from fresh_seq
    std::uint64_t next_seq = 1;        // the number of the next block to come
    bool scheduled = false;
    std::chrono::steady_clock::time_point last_wake;  // when a wake-up last took `fresh`
    bool fast = false;  // the lane's stream kept kFastPace at the last wake-up
    // Tells the lane a rover's writer has room again: made once, under mu, before the lane's
    // first wake-up is posted, and only read after.
    std::function<void()> on_room;
    // Wakes the lane again after the given time, on its strand (a later call replaces an
    // earlier one): made with on_room, called from wake-ups only.
    std::function<void(std::chrono::steady_clock::duration)> look_again;
    // The lane's strand only: the blocks some rover has yet to be handed, numbered from
    // kept_seq, and where each ends in the lane's stream.
    std::vector<net::TcpBlock> kept;
    std::vector<std::uint64_t> kept_end;
    std::size_t kept_head = 0;  // kept[kept_head] is number kept_seq
    std::uint64_t kept_seq = 1;
    std::uint64_t stream_bytes = 0;
    StreamPace pace;  // of the lane's stream, which each rover is told
  };
  struct Lane {
    Lane(boost::asio::io_context& io, std::size_t i)
        : strand(boost::asio::make_strand(io)), gather(strand), index(i), again(strand) {}
    net::TcpStrand strand;
    // Holds a wake-up back until kGatherFor (kGatherFast on a fast stream) has passed since the
    // last; only set under the lane queue's lock while no wake-up is scheduled, and never
    // touched by its handler.
    boost::asio::steady_timer gather;
    const std::size_t index;
    const std::shared_ptr<LaneQueue> q = std::make_shared<LaneQueue>();
    boost::asio::steady_timer again;  // the strand only: look_again's wait
  };
  static constexpr std::size_t kLaneRovers = 64;
  static constexpr int kLanesPerThread = 8;
  // Most a lane keeps for a rover, in rover bounds, while no rover of the lane is further ahead.
  static constexpr std::uint64_t kLaneKeepBounds = 16;
  // The least wait before a lane looks again at a rover far behind.
  static constexpr std::chrono::milliseconds kLookAgainFloor{50};
  // Entries a lane's list of kept blocks may keep room for when it holds far fewer.
  static constexpr std::size_t kKeepSpare = 1024;
  // The least time between two wake-ups of a lane. What a rover costs is mostly the kernel's
  // work per write (and waking its reader), hardly the bytes: a fast source woke the lane for
  // nearly every block, each a write to every rover. A block that comes after a quiet spell
  // goes out at once; only blocks close behind one another wait, for at most this long, and
  // go out together.
  static constexpr std::chrono::milliseconds kGatherFor{10};
  // A stream at this pace or faster brings a block every few milliseconds without a pause,
  // and the lane's writes to its rovers, each a kernel call that also wakes a reader, become
  // most of the caster's work: there the lane gathers for kGatherFast, halving those writes
  // for a few milliseconds more on a block's median wait (at 1 MB/s, 8 ms became 10-11 ms).
  // Slower streams keep kGatherFor, and a block after a quiet spell still goes out at once.
  static constexpr std::uint64_t kFastPace = 256 * 1024;
  static constexpr std::chrono::milliseconds kGatherFast{20};

  RoverFanout(std::shared_ptr<net::IoRunner> io, std::string mount, std::string log)
      : runner(std::move(io)), mp(std::move(mount)), log_id(std::move(log)),
        sub_id(std::string("rovers:") + mp) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(IoThreads() * kLanesPerThread); ++i) {
      lanes.emplace_back(runner->io(i), i);
    }
  }

  // Adds the rover and sends it `first` (its admission reply) ahead of every block: the rover
  // is handed only blocks that come after it. The rover goes to the least filled of the lanes
  // in use, which grow by one per kLaneRovers rovers. Dead entries are pruned on the way.
  void Add(const GnssCasterConnPtr& conn, net::TcpBlock first) {
    std::lock_guard lk(mu);
    const std::size_t open = std::min((count + kLaneRovers) / kLaneRovers, lanes.size());
    std::size_t at = 0;
    for (std::size_t i = 1; i < open; ++i) {
      if (lane_n[i] < lane_n[at]) at = i;
    }
    Lane& lane = lanes[at];
    {
      std::lock_guard ql(lane.q->mu);
      auto next = std::make_shared<Rovers>();
      next->reserve(lane.q->rovers->size() + 1);
      for (const auto& r : *lane.q->rovers) {
        if (!r.conn.expired()) next->push_back(r);
      }
      // The reply goes out under the lane's lock, just before the rover joins it: no block is
      // handed to the rover ahead of it, and none the source sends once the rover has read it
      // can reach the lane before the rover is there to be counted.
      (void)conn->PostShared(first);
      auto cur = std::make_shared<Rover::Cursor>();
      cur->next = lane.q->next_seq;
      next->push_back(Rover{conn, conn.get(), std::move(cur)});
      count = count - lane_n[at] + next->size();
      lane_n[at] = next->size();
      lane.q->rovers = std::move(next);
    }
    lane_of[conn.get()] = at;
  }
  // False when the rover was not there; the live rovers left in *left.
  bool Remove(const GnssCasterConn& conn, std::size_t* left) {
    std::lock_guard lk(mu);
    const auto it = lane_of.find(&conn);
    if (it == lane_of.end()) {
      *left = count;
      return false;
    }
    const std::size_t at = it->second;
    Lane& lane = lanes[at];
    lane_of.erase(it);
    bool found = false;
    {
      std::lock_guard ql(lane.q->mu);
      auto next = std::make_shared<Rovers>();
      for (const auto& r : *lane.q->rovers) {
        if (r.at == &conn) {
          found = true;
        } else if (!r.conn.expired()) {
          next->push_back(r);
        }
      }
      count = count - lane_n[at] + next->size();
      lane_n[at] = next->size();
      lane.q->rovers = std::move(next);
      // What the lane kept for it alone goes now.
      Schedule(lane);
    }
    *left = count;
    return found;
  }
  void Deliver(const net::TcpBlock& block) {
    std::lock_guard lk(mu);
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (lane_n[i] == 0) continue;
      Lane& lane = lanes[i];
      std::lock_guard ql(lane.q->mu);
      lane.q->fresh.push_back(block);
      ++lane.q->next_seq;
      Schedule(lane);
    }
  }
  // A rover's writer has room again. Any thread, under no lock of the lane. The lane wakes at
  // once unless a gathered wake-up is already due, which then hands it all that was kept: a
  // rover catching up waits at most for that one, and still has half its bound to send.
  void Reschedule(std::size_t lane) {
    Lane& l = lanes[lane];
    std::lock_guard ql(l.q->mu);
    Schedule(l, true);
  }

  // Under the lane queue's lock: one wake-up waits on the strand at a time.
  void Schedule(Lane& lane, bool at_once = false) {
    if (lane.q->scheduled) return;
    lane.q->scheduled = true;
    if (!lane.q->on_room) {
      lane.q->on_room = [weak = weak_from_this(), i = lane.index] {
        if (auto f = weak.lock()) f->Reschedule(i);
      };
      lane.q->look_again = [weak = weak_from_this(), i = lane.index](auto after) {
        auto f = weak.lock();
        if (!f) return;
        f->lanes[i].again.expires_after(after);
        f->lanes[i].again.async_wait([weak, i](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto fanout = weak.lock()) fanout->Reschedule(i);
        });
      };
    }
    const auto due = lane.q->last_wake + (lane.q->fast ? kGatherFast : kGatherFor);
    if (at_once || std::chrono::steady_clock::now() >= due) {
      boost::asio::post(lane.strand, [q = lane.q, log = log_id] { Wake(*q, log); });
      return;
    }
    lane.gather.expires_at(due);
    lane.gather.async_wait([q = lane.q, log = log_id](const boost::system::error_code& ec) {
      if (!ec) Wake(*q, log);
    });
  }
  // On the lane's strand: each rover with room is handed, in one call, every block it has not
  // yet been handed; they lie in order in the lane's list, so it takes them without a copy of
  // each block's handle per rover. What no rover still needs is let go.
  static void Wake(LaneQueue& q, const std::string& log) {
    std::shared_ptr<const Rovers> list;
    const std::uint64_t bytes_before = q.stream_bytes;
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t pace = 0;
    {
      std::lock_guard ql(q.mu);
      list = q.rovers;
      for (auto& b : q.fresh) {
        q.stream_bytes += b->size();
        q.kept.push_back(std::move(b));
        q.kept_end.push_back(q.stream_bytes);
      }
      q.fresh.clear();
      q.scheduled = false;
      q.last_wake = now;
      q.pace.Add(q.stream_bytes - bytes_before, now);
      pace = q.pace.PerSecond(now);
      q.fast = pace >= kFastPace;
    }
    const std::uint64_t end_seq = q.kept_seq + (q.kept.size() - q.kept_head);
    // Where in the lane's stream block number `seq` begins.
    auto offset_of = [&](std::uint64_t seq) -> std::uint64_t {
      if (seq >= end_seq) return q.stream_bytes;
      const std::size_t at = q.kept_head + static_cast<std::size_t>(seq - q.kept_seq);
      return q.kept_end[at] - q.kept[at]->size();
    };
    struct Live {
      const Rover* r;
      GnssCasterConnPtr c;
    };
    std::vector<Live> live;
    live.reserve(list->size());
    std::vector<Live> waiting;  // rovers without room, and what they have taken
    std::vector<std::uint64_t> taken_at;
    std::uint64_t lead = 0;  // the furthest any rover of the lane has taken
    for (const Rover& r : *list) {
      auto c = r.conn.lock();
      if (!c || !c->IsActive()) continue;
      c->NoteStreamPace(pace);
      std::uint64_t& next = r.cur->next;
      next = std::max(next, q.kept_seq);
      if (next < end_seq) {
        const std::size_t at = q.kept_head + static_cast<std::size_t>(next - q.kept_seq);
        const std::span<const net::TcpBlock> blocks(q.kept.data() + at, q.kept.size() - at);
        const std::uint64_t handed = offset_of(next);
        switch (c->OfferShared(blocks, q.on_room)) {
          case GnssCasterConn::Offered::kTaken:
            next = end_seq;
            break;
          case GnssCasterConn::Offered::kNoRoom: {
            const std::uint64_t pending = c->SharedQueuedBytes();
            waiting.push_back({&r, c});
            taken_at.push_back(handed - std::min(handed, pending));
            break;
          }
          case GnssCasterConn::Offered::kRefused:
            continue;
        }
      }
      live.push_back({&r, std::move(c)});
    }
    if (!waiting.empty()) {
      for (const Live& l : live) {
        if (l.r->cur->next != end_seq) continue;
        lead = std::max(lead, q.stream_bytes - std::min(q.stream_bytes, l.c->SharedQueuedBytes()));
      }
    }
    // A rover without room is too slow once it has taken a bound less than the lane's fastest
    // rover and its kernel has acknowledged nothing for as long as makes a rover one that
    // takes nothing, or, alone or with rovers as slow, once the lane keeps many bounds for it:
    // a burst that comes faster than the rovers take it is held for them, and a reader held up
    // for a moment (its thread not run on a busy machine, a pause of its own) is not dropped
    // for it. Time without room says nothing of a rover that takes bytes: room comes back only
    // once half its bound has gone out, which through a tiny window takes seconds.
    // A rover so far behind is looked at again once it may have taken nothing for that long,
    // should no block come to wake the lane by then.
    std::vector<const Rover*> dropped;
    std::optional<std::chrono::steady_clock::duration> again;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const GnssCasterConnPtr& c = waiting[i].c;
      const std::uint64_t bound = c->Caster().SharedQueueBytes();
      Rover::Cursor& cur = *waiting[i].r->cur;
      const std::uint64_t next = cur.next;
      const std::uint64_t kept = q.stream_bytes - offset_of(next);
      bool behind_lead = false;
      // Thousands of rovers that never read are all far behind at every wake: the kernel is
      // asked about each only once the time it gave has passed.
      if (lead > taken_at[i] && lead - taken_at[i] > bound) {
        std::optional<std::chrono::steady_clock::duration> left;
        if (now >= cur.look_at) {
          left = c->TakingNothingIn(now);
          if (left) cur.look_at = now + *left;
        } else {
          left = cur.look_at - now;
        }
        if (left) {
          behind_lead = *left == std::chrono::steady_clock::duration::zero();
          if (!behind_lead) again = again ? std::min(*again, *left) : *left;
        }
      }
      if (!behind_lead && kept <= kLaneKeepBounds * bound) continue;
      c->DropTooSlow(static_cast<std::int64_t>(end_seq - next), static_cast<std::int64_t>(kept));
      runtime::Log()->DebugTypef(log, kForwardFail, c->GetDisInfo());
      dropped.push_back(waiting[i].r);
    }
    std::uint64_t least = end_seq;  // the first block a rover still needs
    for (const Live& l : live) {
      if (std::find(dropped.begin(), dropped.end(), l.r) != dropped.end()) continue;
      least = std::min(least, l.r->cur->next);
    }
    const auto gone = static_cast<std::size_t>(least - q.kept_seq);
    for (std::size_t i = 0; i < gone; ++i) q.kept[q.kept_head + i] = nullptr;
    q.kept_head += gone;
    q.kept_seq = least;
    if (q.kept_head == q.kept.size() || q.kept_head > q.kept.size() / 2) {
      q.kept.erase(q.kept.begin(), q.kept.begin() + static_cast<std::ptrdiff_t>(q.kept_head));
      q.kept_end.erase(q.kept_end.begin(),
                       q.kept_end.begin() + static_cast<std::ptrdiff_t>(q.kept_head));
      q.kept_head = 0;
    }
    if (again) q.look_again(std::max<std::chrono::steady_clock::duration>(*again, kLookAgainFloor));
    // A burst kept for rovers without room leaves its room behind in the lists, in every lane
    // it reached: given back once they hold far less.
    if (q.kept.capacity() > kKeepSpare && q.kept.size() < q.kept.capacity() / 4) {
      q.kept.shrink_to_fit();
      q.kept_end.shrink_to_fit();
    }
  }

  const std::shared_ptr<net::IoRunner> runner;  // first: the strands below go before it
  const std::string mp, log_id;
  const std::any sub_id;
  std::mutex mu;           // the fields below; taken before a lane queue's lock
  std::deque<Lane> lanes;  // made once
  std::vector<std::size_t> lane_n = std::vector<std::size_t>(
      static_cast<std::size_t>(IoThreads() * kLanesPerThread), 0);  // rovers of each lane
  std::unordered_map<const GnssCasterConn*, std::size_t> lane_of;
  std::size_t count = 0;  // entries in the lanes' lists
};

// What the periodic reports of one server need once its connection may be gone: the last byte
// counts (final once it went offline) and whether it did.
struct PlgNtripCaster::SvrStatus {
  std::weak_ptr<GnssCasterConn> conn;
  std::string mp, sessionid;
  std::atomic<std::int64_t> sendbytes{0}, recvbytes{0};
  std::atomic<bool> offline{false};
};

PlgNtripCaster::PlgNtripCaster()
    : runner_(std::make_shared<net::IoRunner>(IoThreads(), net::IoRunner::OnePerThread{})),
      ex_(std::make_shared<runtime::SubscribeCenter>()),
      svrStatusO_(plugin::NewIntervalObject()) {
  ex_->ConfigASyncDispatch(true).ConfigDispMode(1);
}

PlgNtripCaster::~PlgNtripCaster() { StopServing(); }

// Only what the plug-in owns is stopped here: nothing process-wide is reached at exit.
void PlgNtripCaster::StopServing() {
  // Once only: the caster's close waits on the I/O threads, which a first call has stopped.
  std::call_once(stopServing_, [this] {
    std::shared_ptr<GnssCaster> c;
    {
      std::lock_guard lk(mu_);
      c = caster_;
    }
    dc_.StopTick();
    if (c) c->Shutdown();
    runner_->Stop();
    if (c) c->ForgetOnline();
  });
}

PlgNtripCaster::Settings PlgNtripCaster::Current() const {
  std::lock_guard lk(mu_);
  return set_;
}

std::shared_ptr<GnssCaster> PlgNtripCaster::Caster() const {
  std::lock_guard lk(mu_);
  return caster_;
}

std::string PlgNtripCaster::ListenAddr() const {
  auto c = Caster();
  return c ? c->ListenAddr() : std::string();
}

foundation::Status PlgNtripCaster::ReloadConf(const foundation::SuperValue& conf) {
  SetRealPlg(this);
  std::shared_ptr<GnssCaster> caster;
  bool start_listen = false;
  {
    std::lock_guard lk(mu_);
    if (!caster_) {
      caster_ = GnssCaster::Make(runner_->io(), this);
      // Each connection and each lane of rovers is run by one thread, which also waits for
      // their sockets' events: a source's read turn, its hand-off to the lanes and a lane's
      // writes wake no other thread of the caster on their way.
      // Weak: the caster outlives this plug-in while its connections' handlers hold it, and
      // those handlers are held by the runner's contexts, which go with the runner.
      caster_->ConnContext = [weak = std::weak_ptr<net::IoRunner>(runner_)] {
        const auto runner = weak.lock();
        return runner ? &runner->Next() : nullptr;
      };
      caster_->SetID(GetPlugID());
      caster_->LogTypeStr = GetPlugID();
      caster_->NetInfo = std::make_shared<net::QebNetInfo>();
      dc_.LogTypeStr = GetPlugID();
    }
    caster = caster_;
    if (const std::string addr = conf.StringByName("addr", ""); !addr.empty() && addr != set_.addr) {
      set_.addr = addr;
      start_listen = true;
    }
    if (!conf.ValueByName("sourceTableFlag").IsNil()) {
      set_.sourceTableFlag = static_cast<int>(conf.AsInt64("sourceTableFlag", 0));
    }
    if (!conf.ValueByName("ntripclt-auth-url").IsNil()) {
      set_.clt_auth_url = conf.StringByName("ntripclt-auth-url", "");
    }
    if (!conf.ValueByName("ntripsvr-auth-url").IsNil()) {
      set_.svr_auth_url = conf.StringByName("ntripsvr-auth-url", "");
    }
    if (const std::string h = conf.AsString("ntripsvr_def_heartinterval", ""); !h.empty()) {
      set_.def_heart_secs = ParseSecs(h);
    }
    if (!conf.ValueByName("ntripsvr_status_interval").IsNil()) {
      set_.status_secs = conf.AsInt64("ntripsvr_status_interval", 0);
    }
  }
  const Settings s = Current();
  if (!s.clt_auth_url.empty()) {
    runtime::DefaultWorkers().ConfigChannelMaxWorkNum(GetPlugID() + "_ntripclt_auth", kAuthParallel);
  }
  if (!s.svr_auth_url.empty()) {
    runtime::DefaultWorkers().ConfigChannelMaxWorkNum(GetPlugID() + "_ntripsvr_auth", kAuthParallel);
  }
  if (s.def_heart_secs > 0) {
    dc_.Range([&](const std::string&, DCNtripSvrPojo& p) {
      if (p.SendHeartInterval().count() == 0) p.SetSendHeartInterval(std::chrono::seconds(s.def_heart_secs));
      return true;
    });
  }
  if ((s.clt_auth_url.empty() || s.svr_auth_url.empty()) && !openWarned_.exchange(true)) {
    runtime::Log()->WarnTypef(GetPlugID(), "%s", kOpenCaster);
  }
  foundation::Status result;
  const foundation::SuperValue mps = conf.ValueByName("mountpiont");
  for (int i = 0; i < mps.Count(); ++i) {
    const foundation::SuperValue e = mps.ValueByIndex(i);
    const std::string id = e.StringByName("id", "");
    if (id.empty()) continue;
    auto rec = dc_.CheckGetPojo(id);
    rec->SetFlag(1);
    if (!e.ValueByName("mp").IsNil()) rec->SetMP(e.StringByName("mp", ""));
    if (!e.ValueByName("srcText").IsNil()) rec->SetSrcText(e.StringByName("srcText", ""));
    if (auto st = rec->ReloadConf(e); !st) {
      result = st;
      break;
    }
  }
  // Only the target and topic of the server reports matter; its own period does nothing.
  (void)svrStatusO_->ReloadConf(conf.ValueByName("ntripsvr_status_o"), Nothing, Nothing, Nothing);
  std::weak_ptr<PlgNtripCaster> weak = weak_from_this();
  (void)ReloadStatusOConf(
      conf.ValueByName("status_o"),
      [weak] {
        if (auto self = weak.lock()) self->SendPlugStatus();
      },
      Nothing, Nothing);
  if (start_listen) {
    std::lock_guard listening(listenMu_);
    if (released_) return result;
    caster->Close();
    (void)caster->SetAddress(s.addr);
    if (auto st = caster->Open(); !st) return st;
    dc_.StartTick();
  }
  return result;
}

runtime::NotifyResult PlgNtripCaster::OnObjectNotify(const std::any&, int op, const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    DoRelease();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

void PlgNtripCaster::DoRelease() {
  Release();
  svrStatusO_->SetReleaseFlag(1);
  std::shared_ptr<GnssCaster> c;
  {
    std::lock_guard lk(mu_);
    c = caster_;
  }
  {
    std::lock_guard listening(listenMu_);
    released_ = true;
    dc_.StopTick();
    // A replacement plug-in may bind the same address at once.
    if (c) c->Close();
  }
  if (c) c->RequestDisconnectAll("");
}

foundation::Status PlgNtripCaster::Close() {
  DoRelease();
  return {};
}

int PlgNtripCaster::OnNtripSvrShake(GnssCasterConn& conn, NtripRequest& req) {
  if (req.MountPoint.empty()) return -1;
  const Settings s = Current();
  auto self_conn = conn.shared_from_this();
  if (s.svr_auth_url.empty()) {
    self_conn->Admit([this, self_conn] { SvrAdmit(self_conn); });
    return 1;
  }
  foundation::SuperValue body = foundation::NewSVObject();
  body.SetKeyString("sessionid", conn.SessionId());
  body.SetKeyString("pass", req.AuthStr);
  body.SetKeyString("mountpoint", req.MountPoint);
  body.SetKeyString("reqservice", req.MountPoint);
  body.SetKeyString("fromip", conn.FromAddr());
  body.SetKeyString("useragent", conn.GetUserAgent());
  body.SetKeyString("gwid", "");
  body.SetKeyString("logindata", std::string(req.Held()));
  Authenticate(self_conn, s.svr_auth_url, body.AsJSONBytes(true), true);
  return 1;
}

int PlgNtripCaster::OnNtripCltShake(GnssCasterConn& conn, NtripRequest& req) {
  if (req.MountPoint.empty()) {
    ResponseSrcTable(conn);
    return 1;
  }
  auto cred = req.DecodeNtripClientAuthInfo();
  if (!cred) {
    runtime::Log()->WarnTypef(GetPlugID(), kCltDecodeFail, conn.FromAddr(),
                              foundation::WithoutAuthorization(req.Held()), cred.error().Text());
    return -1;
  }
  const Settings s = Current();
  auto self_conn = conn.shared_from_this();
  if (s.clt_auth_url.empty()) {
    self_conn->Admit([this, self_conn] { CltAdmit(self_conn); });
    return 1;
  }
  foundation::SuperValue body = foundation::NewSVObject();
  body.SetKeyString("sessionid", conn.SessionId());
  body.SetKeyString("id", cred->user);
  body.SetKeyString("pass", cred->pass);
  body.SetKeyString("reqservice", req.MountPoint);
  body.SetKeyString("fromip", conn.FromAddr());
  body.SetKeyString("useragent", conn.GetUserAgent());
  body.SetKeyString("gwid", "");
  body.SetKeyString("logindata", std::string(req.Held()));
  Authenticate(self_conn, s.clt_auth_url, body.AsJSONBytes(true), false);
  runtime::Log()->DebugTypef(GetPlugID(), kUserLogin, cred->user);
  return 1;
}

void PlgNtripCaster::Authenticate(const GnssCasterConnPtr& conn, const std::string& url,
                                  std::string json, bool server) {
  const std::string group = GetPlugID() + (server ? "_ntripsvr_auth" : "_ntripclt_auth");
  // Both run under the caster's processor (see GnssCasterConn::Admit), or on this thread when
  // the check cannot be posted, so this is alive and never let go there.
  AuthenticateThenAdmit(
      conn, {.group = group, .url = url, .json = std::move(json)},
      [this, conn](const net::JsonReply& r) {
        if (!IsRelease()) Refuse(*conn, RefusalReason(GetPlugID(), r));
      },
      [this, conn, server](const foundation::SuperValue&) {
        if (IsRelease()) return;
        if (server) {
          SvrAdmit(conn);
        } else {
          CltAdmit(conn);
        }
      });
}

void PlgNtripCaster::Refuse(GnssCasterConn& conn, const std::string& reason) {
  const std::string reply = BuildUnauthorized(kServerCaption);
  (void)conn.DirectlySendBuffer(
      std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  conn.RequestDisconnect(reason);
}

void PlgNtripCaster::SvrAdmit(const GnssCasterConnPtr& conn) {
  auto rec = dc_.CheckGetPojo(conn->GetMountPoint());
  rec->NotifyConnect(DCSender::FromConn(conn));
  const Settings s = Current();
  if (s.status_secs > 0) {
    (void)svrStatusO_->SendStatusFunc([&](foundation::SuperValue& r) {
      r.SetKeyString("plugid", GetPlugID());
      r.SetKeyInt("type", kReportAdmit);
      r.SetKeyString("mp", rec->MP());
      r.SetKeyString("sessionid", conn->SessionId());
      r.SetKeyString("from", conn->FromAddr());
      r.SetKeyInt("timestamp", dc_.Now().Unix());
    });
    // Started here, not at the handshake: a server the authentication refuses never reports.
    StartSvrStatus(conn, s.status_secs);
  }
  if (s.def_heart_secs > 0 && rec->SendHeartInterval() != std::chrono::seconds(s.def_heart_secs)) {
    rec->SetSendHeartInterval(std::chrono::seconds(s.def_heart_secs));
  }
  // Last, on the strand: the server's first bytes are read after its admission in any case.
  (void)conn->PostShared(net::MakeTcpBlock(kIcyOk));
}

void PlgNtripCaster::StartSvrStatus(const GnssCasterConnPtr& conn, std::int64_t secs) {
  auto st = std::make_shared<SvrStatus>();
  st->conn = conn;
  st->mp = conn->GetMountPoint();
  st->sessionid = conn->SessionId();
  {
    std::lock_guard lk(mu_);
    svrStatus_[st->sessionid] = st;
  }
  std::weak_ptr<PlgNtripCaster> weak = weak_from_this();
  const auto every = std::chrono::seconds(secs);
  (void)runtime::AddTaskAfterInterval(runtime::GroupKey(st->sessionid), every, every, [weak, st] {
    auto self = weak.lock();
    const bool more = self && !self->IsRelease() && self->SvrStatusRun(st);
    if (!more && self) {
      std::lock_guard lk(self->mu_);
      if (auto it = self->svrStatus_.find(st->sessionid);
          it != self->svrStatus_.end() && it->second == st) {
        self->svrStatus_.erase(it);
      }
    }
    return more;
  });
}

bool PlgNtripCaster::SvrStatusRun(const std::shared_ptr<SvrStatus>& st) {
  auto rec = dc_.FindPojo(st->mp);
  if (!rec) return false;
  auto conn = st->conn.lock();
  if (conn && conn->IsActive()) {
    st->sendbytes.store(conn->SendBytes());
    st->recvbytes.store(conn->RecvBytes());
  } else {
    st->offline.store(true);
    const auto sender = rec->Sender();
    // Owner comparison: the connection may be gone while the record still names it.
    const bool taken = sender && (st->conn.owner_before(sender->id) || sender->id.owner_before(st->conn));
    const foundation::Time off = rec->LastOfflineT();
    if (taken || (!off.IsZero() && foundation::SecondSub(off, dc_.Now()) >= kOfflineReportSecs)) {
      return false;
    }
  }
  const foundation::Status sent = svrStatusO_->SendStatusFunc([&](foundation::SuperValue& r) {
    r.SetKeyString("plugid", GetPlugID());
    r.SetKeyInt("type", kReportPeriodic);
    r.SetKeyString("mp", rec->MP());
    r.SetKeyString("sessionid", st->sessionid);
    r.SetKeyInt("sendbytes", st->sendbytes.load());
    r.SetKeyInt("recvbytes", st->recvbytes.load());
    r.SetKeyInt("speed", rec->RecvMonitor()->LastSpeedSize.load());
    r.SetKeyString("speed-info", rec->RecvMonitor()->SpeedSize());
    r.SetKeyString("delaysecs", foundation::Sprintf("%.2f", rec->GetDelaySecs()));
    r.SetKeyInt("timestamp", dc_.Now().Unix());
    r.SetKeyInt("offline", st->offline.load() ? 1 : 0);
  });
  if (!sent) {
    rec->SetLastStatus({}, foundation::Sprintf(kStatusSendFail, foundation::DateTimeString(dc_.Now()),
                                               sent.error().Text()));
  } else {
    rec->SetLastStatus(dc_.Now(), "");
  }
  return true;
}

void PlgNtripCaster::SendPlugStatus() {
  auto out = StatusOutputEx();
  if (!out) return;
  auto c = Caster();
  out->SendStatusFunc([&](foundation::SuperValue& r) {
    r.SetKeyInt("ntripclt_n", c ? c->NtripCltOnlineCnt.load() : 0);
    r.SetKeyInt("ntripsvr_n", c ? c->NtripSvrOnlineCnt.load() : 0);
    r.SetKeyString("plugid", GetPlugID());
    r.SetKeyString("uuid", "");
    r.SetKeyInt("runsecs", net::ProcessRunSecs().load());
  });
}

void PlgNtripCaster::CltAdmit(const GnssCasterConnPtr& conn) {
  JoinFanout(conn);  // sends the admission reply first
}

void PlgNtripCaster::JoinFanout(const GnssCasterConnPtr& conn) {
  const std::string mp = conn->GetMountPoint();
  std::lock_guard lk(fan_mu_);
  auto& f = fanouts_[mp];
  if (!f) {
    f = std::make_shared<RoverFanout>(runner_, mp, GetPlugID());
    std::weak_ptr<RoverFanout> weak = f;
    // Deliver only appends to the lanes and wakes them: it runs on the thread that read the
    // source, where a queued delivery would wake a pool worker at every read turn.
    ex_->SubscribeChannelInCall(mp, f->sub_id,
                                [weak](const std::any&, const std::string&, const std::any&,
                                       const std::any& data, const std::any&, bool&) {
                                  auto fo = weak.lock();
                                  const auto* block = std::any_cast<net::TcpBlock>(&data);
                                  if (!fo || block == nullptr || !*block) return false;
                                  fo->Deliver(*block);
                                  return true;
                                });
  }
  f->Add(conn, net::MakeTcpBlock(kIcyOk));
}

bool PlgNtripCaster::LeaveFanout(GnssCasterConn& conn) {
  const std::string mp = conn.GetMountPoint();
  std::lock_guard lk(fan_mu_);
  auto it = fanouts_.find(mp);
  if (it == fanouts_.end()) return false;
  std::size_t left = 0;
  const bool found = it->second->Remove(conn, &left);
  if (left == 0) {
    (void)ex_->UnsubscribeChannel(mp, it->second->sub_id);
    fanouts_.erase(it);
  }
  return found;
}

void PlgNtripCaster::OnNtripSvrData(GnssCasterConn& conn, const net::TcpBlock& block) {
  // Data sent while the server's authentication is pending is dropped.
  if (!conn.IsAdmitted() || !block) return;
  const std::string mp = conn.GetMountPoint();
  auto rec = dc_.CheckGetPojo(mp);
  auto out = rec->OnRecvBuf(DCSender::FromConn(conn.shared_from_this()), *block);
  if (out.empty()) return;
  ex_->DispatchData(mp, std::any(), std::any(net::MakeTcpBlock(std::move(out))), std::any(1));
}

void PlgNtripCaster::OnNtripConnDisconnected(GnssCasterConn& conn) {
  const std::string reason = conn.GetDisInfo();
  if (conn.Type() == NtripRequest::kTypeServer) {
    runtime::Log()->DebugTypef(GetPlugID(), kSvrDown, reason);
    // A server never admitted (refused or still pending) has no session on the record.
    if (!conn.IsAdmitted()) return;
    auto rec = dc_.CheckGetPojo(conn.GetMountPoint());
    rec->SetLastOfflineT(dc_.Now());
    std::shared_ptr<SvrStatus> st;
    {
      std::lock_guard lk(mu_);
      if (auto it = svrStatus_.find(conn.SessionId()); it != svrStatus_.end()) st = it->second;
    }
    if (st) {
      st->sendbytes.store(conn.SendBytes());
      st->recvbytes.store(conn.RecvBytes());
      st->offline.store(true);
    }
    if (Current().status_secs > 0) {
      (void)svrStatusO_->SendStatusFunc([&](foundation::SuperValue& r) {
        r.SetKeyString("plugid", GetPlugID());
        r.SetKeyInt("type", kReportGone);
        r.SetKeyString("mp", rec->MP());
        r.SetKeyString("sessionid", conn.SessionId());
        r.SetKeyInt("sendbytes", conn.SendBytes());
        r.SetKeyInt("recvbytes", conn.RecvBytes());
        r.SetKeyInt("timestamp", dc_.Now().Unix());
        r.SetKeyString("disinfo", reason);
      });
    }
    rec->NotifyDisonnect(DCSender::FromConn(conn.shared_from_this()), reason);
    return;
  }
  if (conn.Type() == NtripRequest::kTypeClient) {
    if (!conn.IsAdmitted()) return;
    if (!LeaveFanout(conn)) {
      runtime::Log()->WarnTypef(GetPlugID(), kUnsubFail, conn.SessionId(), conn.GetMountPoint());
    }
    runtime::Log()->DebugTypef(kSplitLog, kCltDown, reason);
    return;
  }
  runtime::Log()->DebugTypef(kSplitLog, "连接断线");
}

void PlgNtripCaster::ResponseSrcTable(GnssCasterConn& conn) {
  const Settings s = Current();
  const foundation::Time now = dc_.Now();
  std::string table;
  dc_.Range([&](const std::string&, DCNtripSvrPojo& p) {
    const foundation::Time last = p.LastDataT();
    const bool live = s.sourceTableFlag == 1 && !last.IsZero() &&
                      foundation::SecondSub(last, now) < kSourceActiveSecs;
    if (p.Flag() == 1 || live) table += p.BuildSourceTableText();
    return true;
  });
  // Through the connection's send queue, written by a pool worker: a table larger than the
  // kernel holds for a peer that never reads would hold this I/O thread, which alone runs every
  // other connection and lane of its context.
  conn.PostSendBuffer(net::MakeTcpBlock(BuildSourceTableTextWithDate(table, kServerCaption)));
}

plugin::HttpStatusReads PlgNtripCaster::ReadOnlyStatus() const {
  static constexpr std::int64_t kReads[] = {1};
  return {kReads, {}};
}

plugin::HttpAnswer PlgNtripCaster::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  auto c = Caster();
  if (type == 0) {
    const net::QebNetInfo empty;
    const auto info = c ? c->NetInfo : nullptr;
    const double status_secs = static_cast<double>(Current().status_secs);
    net::ResponseNetInfoEx(rec.RespW, info ? *info : empty,
                           [&](foundation::SuperValue&, foundation::SuperValue& values) {
                             values.SetKeyInt("ntripclt-n", c ? c->NtripCltOnlineCnt.load() : 0);
                             values.SetKeyInt("ntripsvr-n", c ? c->NtripSvrOnlineCnt.load() : 0);
                             values.SetKeyDouble("ntripsvr_status_interval", status_secs);
                             // Rovers dropped for falling too far behind, and what never
                             // reached a rover.
                             values.SetKeyInt("slow-drop-n", c ? c->SlowDropCnt.load() : 0);
                             values.SetKeyInt("send-drop-n", c ? c->SharedDropCnt.load() : 0);
                             values.SetKeyInt("send-drop-bytes",
                                              c ? c->SharedDropBytes.load() : 0);
                           });
    return {};
  }
  if (type != 1) return {};
  const std::string prefix = rec.QryAsString("mp", "");
  std::vector<std::pair<std::string, foundation::SuperValue>> rows;
  dc_.Range([&](const std::string& id, DCNtripSvrPojo& p) {
    if (!id.starts_with(prefix)) return true;
    foundation::SuperValue row = foundation::NewSVObject();
    p.OnHttpStatus(row);
    rows.emplace_back(id, row);
    return true;
  });
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  foundation::SuperValue arr = foundation::NewSVArray();
  for (auto& r : rows) arr.ArrayAppendValue(foundation::Var(r.second));
  net::JSON2TableEx(rec.RespW, "", arr.AsJSONBytes(true),
                    foundation::NewSVObjectFromBufIfErrThenNew(kRecordColumns));
  return {};
}

foundation::Result<runtime::ObjectOwner> CreateNtripCasterPlugFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<PlgNtripCaster>(args);
}

}  // namespace ntrip
