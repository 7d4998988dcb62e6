// The direct and grid mount-point handlers against a recording source: the order of the source
// calls, the request ids, the renewal distances and the heights handed upstream.
#include "gateway/gw_mp_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/gofmt.h"
#include "gateway/gw_clt_session.h"
#include "gateway/gw_nearest_src.h"
#include "gnss/geodesy.h"
#include "gw_test_util.h"
#include "ntrip/proxy_common.h"
#include "plugin/plug_loader.h"
#include "runtime/registry.h"

namespace gateway {
namespace {

// Records every call, in order, as "<call> <request id>".
class FakeSrc : public runtime::Object, public ICasterGwMpSrc {
 public:
  // Records under the lock but runs the hook after releasing it. The hook in the leaving test
  // waits for another thread whose calls into this source also take mu, so holding the lock across
  // the hook would keep that thread from getting through.
  int BeginRequestRef(const std::string& id, const gnss::NMEA& nmea, const std::string&) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(mu);
      calls.push_back("begin " + id);
      sentences.push_back(nmea);
      // The hook is copied while the lock is held, so the call made below works on its own copy.
      hook = on_begin;
    }
    if (hook) hook(id);
    return 1;
  }
  int EndRequestRef(const std::string& id, const std::string&) override {
    std::lock_guard lk(mu);
    calls.push_back("end " + id);
    return 1;
  }
  // Keeps only the newest callback, so a test that wants to push data through one must read
  // last_cb right after the subscription it cares about. Nothing is delivered by itself.
  foundation::Status Subscribe(const std::string& id, const std::any&,
                               const runtime::SubscribeCbFunc& cb) override {
    std::lock_guard lk(mu);
    calls.push_back("sub " + id);
    last_cb = cb;
    return {};
  }
  foundation::Status UnSubscribe(const std::string& id, const std::any&) override {
    std::lock_guard lk(mu);
    calls.push_back("unsub " + id);
    return {};
  }
  // Hands over the calls recorded since the previous Take and leaves the list empty, so each
  // expectation sees one step of a test. The sentences are not cleared, which is why readers of
  // that list look at its last element or at the whole of it.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<gnss::NMEA> sentences;
  runtime::SubscribeCbFunc last_cb;
  std::function<void(const std::string& id)> on_begin;  // runs after the call is recorded
};

// Registration happens while this constant is initialised, before any test body runs, so the type
// name is known when LoadFakeSrc asks for it. The value itself carries nothing.
const bool kFakeType = [] {
  (void)runtime::RegisterCreate("test.gwsrc.fakesrc", [] { return runtime::MakeOwner<FakeSrc>(); });
  return true;
}();

// Loads the source through the plug-in loader because the handlers are configured with an id, not
// a pointer. The result is null if the id is missing or names another type. Each test uses its own
// id, so the recorded calls of one test do not mix with those of another.
std::shared_ptr<FakeSrc> LoadFakeSrc(const std::string& id) {
  (void)plugin::ReloadPlugsJSONStr(R"([{"id":")" + id + R"(","type":"test.gwsrc.fakesrc"}])");
  return std::dynamic_pointer_cast<FakeSrc>(plugin::FindPluginByID(id));
}

// A session that never reports itself closed and only stores what a handler gives it: the tag, the
// bytes and the request id. Tests read these to see which request a rover is on and whether data
// reached it.
class FakeSession : public ICasterGwNtripCltSession {
 public:
  explicit FakeSession(std::string id) : id_(std::move(id)) {}
  std::string GetNtripClt() const override { return "user-" + id_; }
  std::string GetRequestService() const override { return "MP"; }
  std::string GetSessionID() const override { return id_; }
  // An empty tag means no handler has stored anything for this session; the test without a source
  // relies on that to show that a failed request left no trace.
  std::any GetTagPtr() const override {
    std::lock_guard lk(mu_);
    return tag_;
  }
  bool IsClosed() const override { return false; }
  void OnRecvMpSrc(const net::TcpBlock& b) override {
    std::lock_guard lk(mu_);
    got.insert(got.end(), b->begin(), b->end());
  }
  void SetTagPtr(std::any v) override {
    std::lock_guard lk(mu_);
    tag_ = std::move(v);
  }
  // Code 10 carries the id of the request the rover was put on as its first argument, and this is
  // how request_id follows each move. Other codes, and a code 10 without arguments, change
  // nothing.
  foundation::Status OperaAction(int code, std::span<const foundation::Var> args) override {
    std::lock_guard lk(mu_);
    if (code == 10 && !args.empty()) request_id = foundation::GetStrValue(args[0], "");
    return {};
  }
  // Counts bytes, not blocks. Tests take the count before a publish and compare it afterwards,
  // since earlier rounds have already added to the total.
  std::size_t Received() const {
    std::lock_guard lk(mu_);
    return got.size();
  }
  std::string request_id;
  std::vector<std::uint8_t> got;

 private:
  mutable std::mutex mu_;
  std::string id_;
  std::any tag_;
};

gnss::NMEA Exact(double lng, double lat) { return gwtest::GGAAt(lng, lat); }

// A sentence north of (lng, lat) whose position, as the sentence carries it, is the first one
// at least d metres away.
gnss::NMEA NorthAt(double lng, double lat, double d) {
  const gnss::LngLatH from = Exact(lng, lat).GetPosi();
  // A degree of latitude is about 111 km, so the upper end starts at roughly twice the wanted
  // distance: for 500 m it is about 0.009 degrees north, or 1000 m. That keeps the answer between
  // lo and hi.
  double lo = lat, hi = lat + 2 * d / 111000.0;
  // Halves the interval while keeping hi at a place that is far enough and lo at one that is not.
  // The distance is measured between positions read back from sentences, because writing a
  // coordinate into a sentence rounds it, and a case such as 499.9 against 500.0 m must hold for
  // what the handler reads.
  for (int i = 0; i < 100; ++i) {
    const double mid = (lo + hi) / 2;
    const gnss::LngLatH p = Exact(lng, mid).GetPosi();
    (gnss::CalcuDis(from.lng, from.lat, p.lng, p.lat) >= d ? hi : lo) = mid;
  }
  // Returning hi, not lo, guarantees a distance of at least d, which the tests of inclusive limits
  // need.
  return Exact(lng, hi);
}

// Builds the handler directly, outside the plug-in loader, so the returned pointer owns it and
// each case starts with a fresh one. A rejected configuration fails the test but still returns the
// handler.
template <class T>
std::shared_ptr<T> MakeHandler(const std::string& conf) {
  auto h = std::make_shared<T>();
  h->SetPlugID("mp-test");
  EXPECT_TRUE(h->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(conf)));
  return h;
}

// The id is longitude then latitude in degrees with nine decimals. Here 11427.95303424 is 114 +
// 27.95303424/60 = 114.465883904, and 3025.36715394 is 30 + 25.36715394/60 = 30.422785899.
TEST(DirectMp, RequestIdFromTheExactPosition) {
  auto src = LoadFakeSrc("fake-direct-id");
  auto h = MakeHandler<NtripCasterGWDirectMp>(R"({"src":"fake-direct-id"})");
  auto s = std::make_shared<FakeSession>("s1");
  h->RegisterSession(s);
  gnss::NMEA n;
  ASSERT_EQ(n.ParseText("$GNGGA,010918.00,3025.36715394,N,11427.95303424,E,2,12,0.9,28.743,M,"
                        "-13.869,M,85.0,0129*7B"), 0);
  h->OnNtripData(s, n);
  EXPECT_EQ(s->request_id, "114.465883904,30.422785899");
  // Western and southern positions keep their minus sign, and short values are padded with zeros
  // to nine decimals, so equal positions give equal ids.
  EXPECT_EQ(DirectRequestId(-70.5, -33.25), "-70.500000000,-33.250000000");
  h->UnRegisterSession(s);
  EXPECT_EQ(src->Take(), (std::vector<std::string>{
                             "begin 114.465883904,30.422785899", "sub 114.465883904,30.422785899",
                             "unsub 114.465883904,30.422785899", "end 114.465883904,30.422785899"}));
  EXPECT_EQ(h->SessionCount(), 0u);
}

// The renewal distance is inclusive: a rover 500.0 m from the position of its request gets a new
// one, while at 499.9 m the handler makes no call to the source at all.
TEST(DirectMp, RenewsFromFiveHundredMetres) {
  auto src = LoadFakeSrc("fake-direct");
  const double lng = 114.3, lat = 30.5;
  struct Case {
    const char* name;
    double metres;
    bool renews;
  };
  const Case cases[] = {{"499.9 m keeps", 499.9, false}, {"500.0 m renews", 500.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = MakeHandler<NtripCasterGWDirectMp>(R"({"src":"fake-direct"})");
    auto s = std::make_shared<FakeSession>("s-" + std::string(c.name));
    h->RegisterSession(s);
    h->OnNtripData(s, Exact(lng, lat));
    const std::string first = DirectRequestId(lng, lat);
    EXPECT_EQ(src->Take(), (std::vector<std::string>{"begin " + first, "sub " + first}));
    h->OnNtripData(s, NorthAt(lng, lat, c.metres));
    const std::string second = s->request_id;
    if (c.renews) {
      EXPECT_NE(second, first);
      // The new request is begun and subscribed before the old one is dropped, so the rover is
      // never without a subscription during a move. Reversing the pairs would open a gap in its
      // data.
      EXPECT_EQ(src->Take(), (std::vector<std::string>{"begin " + second, "sub " + second,
                                                       "unsub " + first, "end " + first}));
    } else {
      EXPECT_EQ(second, first);
      EXPECT_TRUE(src->Take().empty());
    }
    h->UnRegisterSession(s);
    // The source is shared by the cases, so the calls made by unregistering are thrown away before
    // the next case checks its own.
    src->Take();
  }
}

// With a source id that resolves to nothing, a position must leave the session as it was: no tag
// and no request id. The same session is then given to a handler whose source exists, which shows
// that the failed attempt does not stand in the way of a later one.
TEST(DirectMp, NoSourceChangesNothingAndDataReachesTheSession) {
  auto h = MakeHandler<NtripCasterGWDirectMp>(R"({"src":"no-such-source"})");
  auto s = std::make_shared<FakeSession>("s-none");
  h->RegisterSession(s);
  h->OnNtripData(s, Exact(114.3, 30.5));
  EXPECT_FALSE(s->GetTagPtr().has_value());
  EXPECT_TRUE(s->request_id.empty());

  auto src = LoadFakeSrc("fake-direct-data");
  auto h2 = MakeHandler<NtripCasterGWDirectMp>(R"({"src":"fake-direct-data"})");
  h2->RegisterSession(s);
  h2->OnNtripData(s, Exact(114.3, 30.5));
  ASSERT_TRUE(src->last_cb);
  bool stop = false;
  // The test plays the source and calls the stored callback by hand. It must return true and pass
  // the three bytes on to the session unchanged.
  EXPECT_TRUE(src->last_cb({}, "", {}, std::any(plugin::MakeByteBlock({1, 2, 3})), {}, stop));
  EXPECT_EQ(s->got, (std::vector<std::uint8_t>{1, 2, 3}));
  h2->UnRegisterSession(s);
}

// Sharing a request means using the same id, not merging the calls: the handler begins and
// subscribes once per session and undoes that once per session. Counting the references of one id
// is therefore left to the source.
TEST(GridMp, SessionsOfOneCellShareTheRequest) {
  auto src = LoadFakeSrc("fake-grid-share");
  auto h = MakeHandler<NtripCasterGWGridMp>(R"({"src":"fake-grid-share"})");
  const ntrip::GridCellId cell = ntrip::CalcuGridIdAndPosi(114.3, 30.5, 1.0);
  auto a = std::make_shared<FakeSession>("a");
  auto b = std::make_shared<FakeSession>("b");
  h->RegisterSession(a);
  h->RegisterSession(b);
  // The two rovers stand about 96 m east and 111 m south of the cell point, so their own positions
  // differ while both lie in the same 1 km cell.
  h->OnNtripData(a, Exact(cell.lng + 0.001, cell.lat));
  h->OnNtripData(b, Exact(cell.lng, cell.lat - 0.001));
  EXPECT_EQ(a->request_id, cell.id);
  EXPECT_EQ(b->request_id, cell.id);
  h->UnRegisterSession(a);
  h->UnRegisterSession(b);
  h->UnRegisterSession(b);  // logged, nothing else
  EXPECT_EQ(src->Take(),
            (std::vector<std::string>{"begin " + cell.id, "sub " + cell.id, "begin " + cell.id,
                                      "sub " + cell.id, "unsub " + cell.id, "end " + cell.id,
                                      "unsub " + cell.id, "end " + cell.id}));
  // The sentence handed on sits on the cell point.
  for (const auto& n : src->sentences) {
    // A ten-millionth of a degree is about a centimetre, enough for the rounding of the sentence
    // but far less than the 100 m or so by which the rovers were off the point.
    EXPECT_NEAR(n.GetLng(), cell.lng, 1e-7);
    EXPECT_NEAR(n.GetLat(), cell.lat, 1e-7);
  }
}

// Entering another cell is not enough to move a rover: it also has to be at least the keep
// distance away, 3.6 km when the configuration gives none. At 3500 m it stays on the old cell, at
// 3600 m it moves, and with a keep distance of 0 the 1500 m jump is enough.
TEST(GridMp, KeepsItsCellWithinTheKeepDistance) {
  auto src = LoadFakeSrc("fake-grid-keep");
  const ntrip::GridCellId cell = ntrip::CalcuGridIdAndPosi(114.3, 30.5, 1.0);
  struct Case {
    const char* name;
    std::string conf;
    double metres;
    bool moves;
  };
  const Case cases[] = {
      {"3.5 km keeps", R"({"src":"fake-grid-keep"})", 3500, false},
      {"3.6 km moves", R"({"src":"fake-grid-keep"})", 3600, true},
      {"keep 0 moves at any cell change", R"({"src":"fake-grid-keep","grid-max-dis-km":"0"})",
       1500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = MakeHandler<NtripCasterGWGridMp>(c.conf);
    auto s = std::make_shared<FakeSession>(std::string("k-") + c.name);
    h->RegisterSession(s);
    h->OnNtripData(s, Exact(cell.lng, cell.lat));
    src->Take();
    const gnss::NMEA moved = NorthAt(cell.lng, cell.lat, c.metres);
    const ntrip::GridCellId next =
        ntrip::CalcuGridIdAndPosi(moved.GetLng(), moved.GetLat(), 1.0);
    // Makes sure the jump really crosses into another cell. Without this, the case that keeps its
    // cell could pass merely because the cell had not changed.
    ASSERT_NE(next.id, cell.id);
    h->OnNtripData(s, moved);
    if (c.moves) {
      EXPECT_EQ(s->request_id, next.id);
      EXPECT_EQ(src->Take(), (std::vector<std::string>{"begin " + next.id, "sub " + next.id,
                                                       "unsub " + cell.id, "end " + cell.id}));
    } else {
      EXPECT_EQ(s->request_id, cell.id);
      EXPECT_TRUE(src->Take().empty());
    }
    h->UnRegisterSession(s);
    src->Take();
  }
}

// A height above 8000 m is replaced by -1.00 and one below -200 m by -2.00, both with a geoid
// height of 0. The limits themselves are in range: 8000 and -200 go through as they came. Empty
// expectations in the table stand for an unchanged sentence.
TEST(GridMp, HeightsOutOfRangeAreMarked) {
  auto src = LoadFakeSrc("fake-grid-h");
  struct Case {
    double height;
    std::string want_height, want_geoid;
  };
  const Case cases[] = {{8000.5, "-1.00", "0"}, {-200.5, "-2.00", "0"},
                        {8000, "", ""},          {-200, "", ""}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    auto h = MakeHandler<NtripCasterGWGridMp>(R"({"src":"fake-grid-h"})");
    auto s = std::make_shared<FakeSession>("h" + std::to_string(n++));
    h->RegisterSession(s);
    const gnss::NMEA in = gwtest::GGAAt(114.3, 30.5, c.height);
    h->OnNtripData(s, in);
    ASSERT_FALSE(src->sentences.empty());
    // The newest sentence is the one of this case, because the list keeps those of the earlier
    // cases.
    const gnss::NMEA& got = src->sentences.back();
    if (c.want_height.empty()) {
      EXPECT_EQ(got.Height, in.Height);
      EXPECT_EQ(got.HeightGeoid, in.HeightGeoid);
    } else {
      EXPECT_EQ(got.Height, c.want_height);
      EXPECT_EQ(got.HeightGeoid, c.want_geoid);
      EXPECT_EQ(got.HeightU, "M");
    }
    h->UnRegisterSession(s);
  }
}

// A length that is present but unreadable becomes 1, while a missing one takes its default. That
// is why the keep distance reads 1.0 for "x" but 3.6 for the second handler, which does not set
// it.
TEST(GridMp, LengthsThatAreNotNumbersReadAsOne) {
  auto h = MakeHandler<NtripCasterGWGridMp>(R"({"grid-length-km":"abc","grid-max-dis-km":"x"})");
  EXPECT_EQ(h->GridLengthKm(), 1.0);
  EXPECT_EQ(h->GridMaxDisKm(), 1.0);
  auto h2 = MakeHandler<NtripCasterGWGridMp>(R"({"grid-length-km":"2.5"})");
  EXPECT_EQ(h2->GridLengthKm(), 2.5);
  EXPECT_EQ(h2->GridMaxDisKm(), 3.6);
}

// --- Rovers moving between requests of one station on the nearest-station source ------------

const bool kHubType = [] {
  (void)runtime::RegisterCreate("test.gwmp.hub",
                                [] { return runtime::MakeOwner<runtime::SubscribeCenter>(); });
  return true;
}();

constexpr double kStationLng = 114.3;
constexpr double kStationLat = 30.5;

// The id is what the source reports as the station serving a request; the topic is the hub channel
// on which that station's data is published and its subscribers are counted.
struct Station {
  const char* id;
  const char* topic;
  double lng, lat;
};

// A synchronous hub "<p>-hub" carrying the stations (by default one, "S" on topic "ST"), and
// the nearest-station source "<p>-near" over it; both unloaded at the end.
class StationRig {
 public:
  // Every plug-in name starts with the prefix, so rigs of different tests do not collide in the
  // loader. The source's entry is kept as text so that ReloadSource can load exactly the same
  // configuration. Either pointer is null if its plug-in did not load, so tests check both first.
  explicit StationRig(std::string p,
                      std::vector<Station> stations = {{"S", "ST", kStationLng, kStationLat}})
      : p_(std::move(p)) {
    std::string list;
    for (const Station& st : stations) {
      list += foundation::Sprintf(
          R"(%s{"id":"%s","plugid":"%s-hub","topic":"%s","lng":%.9f,"lat":%.9f})",
          list.empty() ? "" : ",", st.id, p_, st.topic, st.lng, st.lat);
    }
    near_entry_ = foundation::Sprintf(
        R"({"id":"%s-near","type":"ntrip.caster.gw.nearest.src","conf":{"src":[%s]}})", p_, list);
    (void)plugin::ReloadPlugsJSONStr(
        foundation::Sprintf(R"([{"id":"%s-hub","type":"test.gwmp.hub"},%s])", p_, near_entry_));
    hub = std::dynamic_pointer_cast<runtime::SubscribeCenter>(plugin::FindPluginByID(p_ + "-hub"));
    near = std::dynamic_pointer_cast<NtripCasterGWNearestSrc>(plugin::FindPluginByID(p_ + "-near"));
  }
  // Releases the nearest-station source and loads it again under the same name.
  void ReloadSource() {
    // The rig gives up its own reference first, otherwise it would keep the released source alive
    // beside the new one. Release and load are two separate calls, and the hub is left alone, so a
    // subscription the old source failed to take back would still be counted there.
    near.reset();
    (void)plugin::ReloadPlugsJSONStr(
        foundation::Sprintf(R"([{"id":"%s-near","type":"NONE"}])", p_));
    (void)plugin::ReloadPlugsJSONStr("[" + near_entry_ + "]");
    near = std::dynamic_pointer_cast<NtripCasterGWNearestSrc>(plugin::FindPluginByID(p_ + "-near"));
  }
  // Runs on early returns from a failed assertion too, so a failing test does not leave its
  // plug-ins loaded for the next one.
  ~StationRig() {
    (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(
        R"([{"id":"%s-near","type":"NONE"},{"id":"%s-hub","type":"NONE"}])", p_, p_));
  }
  std::string SrcId() const { return p_ + "-near"; }
  // The hub delivers before it returns.
  void Publish() { hub->DispatchData("ST", {}, std::any(plugin::MakeByteBlock({0xD3})), {}); }

  std::shared_ptr<runtime::SubscribeCenter> hub;
  std::shared_ptr<NtripCasterGWNearestSrc> near;

 private:
  std::string p_;
  std::string near_entry_;
};

// Holds a task group until opened, so that a test decides which group of a move runs last.
class Gate {
 public:
  // Posts a task under the key that blocks until the promise is fulfilled, so tasks posted later
  // under that key wait behind it. It occupies a worker for as long as the gate is shut.
  explicit Gate(const std::string& key) {
    EXPECT_TRUE(runtime::DefaultWorkers().PostTaskFunc(
        key, [f = open_.get_future().share()] { f.wait(); }));
  }
  // Opening here releases the worker even when a failed assertion leaves the scope early.
  ~Gate() { Open(); }
  void Open() {
    // Setting a promise twice throws, so the flag makes an explicit Open followed by the
    // destructor harmless.
    if (!opened_) open_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> open_;
  bool opened_ = false;
};

// One way of serving a moving rover. The request_id function has to compute the same id as the
// handler that make builds, because the tests use it both as the expected id and as the key of the
// task group to wait for.
struct MoveKind {
  const char* name;
  std::function<std::shared_ptr<ICasterGwMp>(const std::string& src)> make;
  std::function<std::string(const gnss::NMEA&)> request_id;
  double step_m;  // a jump this long gives the rover another request of the same station
};

// Each step exceeds the limit of its handler: 600 m is beyond the 500 m renewal distance, and 6000
// m is beyond both the default 3.6 km keep distance and the edge of a 5 km cell entered at its
// centre.
const MoveKind kMoveKinds[] = {
    {"direct, 600 m",
     [](const std::string& src) {
       return std::static_pointer_cast<ICasterGwMp>(
           MakeHandler<NtripCasterGWDirectMp>(R"({"src":")" + src + R"("})"));
     },
     [](const gnss::NMEA& n) { return DirectRequestId(n.GetLng(), n.GetLat()); }, 600},
    {"grid, 5 km cells",
     [](const std::string& src) {
       return std::static_pointer_cast<ICasterGwMp>(
           MakeHandler<NtripCasterGWGridMp>(R"({"src":")" + src + R"(","grid-length-km":5})"));
     },
     [](const gnss::NMEA& n) { return ntrip::CalcuGridIdAndPosi(n.GetLng(), n.GetLat(), 5).id; },
     6000},
};

// The two places a rover jumps between: a 5 km cell's centre and a point step_m north of it.
std::pair<gnss::NMEA, gnss::NMEA> TwoPlaces(const MoveKind& k) {
  const ntrip::GridCellId cell = ntrip::CalcuGridIdAndPosi(kStationLng, kStationLat, 5);
  return {Exact(cell.lng, cell.lat), NorthAt(cell.lng, cell.lat, k.step_m)};
}

TEST(MovingRover, KeepsReceivingWhicheverHalfOfTheMoveRunsLast) {
  StationRig rig("mv1");
  ASSERT_TRUE(rig.hub && rig.near);
  int n = 0;
  for (const auto& k : kMoveKinds) {
    for (const bool old_last : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (old_last ? ", old removal last" : ", new one last"));
      auto h = k.make(rig.SrcId());
      auto s = std::make_shared<FakeSession>("mv1-" + std::to_string(n++));
      h->RegisterSession(s);
      const auto [here, there] = TwoPlaces(k);
      const std::string first = k.request_id(here), next = k.request_id(there);
      ASSERT_NE(first, next);
      h->OnNtripData(s, here);
      ASSERT_TRUE(gwtest::Drain(first));
      {
        // Holding the old request's group makes the removal run last; holding the new one's makes
        // the new subscription run last. Draining the other group inside the scope proves that
        // half is finished before the gate opens at the closing brace.
        Gate gate(old_last ? first : next);
        h->OnNtripData(s, there);
        EXPECT_EQ(s->request_id, next);
        ASSERT_TRUE(gwtest::Drain(old_last ? next : first));
      }
      ASSERT_TRUE(gwtest::Drain(first));
      ASSERT_TRUE(gwtest::Drain(next));
      EXPECT_EQ(rig.near->RequestStationId(next), "S");
      // Exactly one subscription must remain: zero would mean the late removal took the new one
      // away, and two that the old one was left behind.
      EXPECT_EQ(rig.hub->ChannelSubscribeCount("ST"), 1);
      const std::size_t before = s->Received();
      rig.Publish();
      EXPECT_GT(s->Received(), before) << "the rover receives nothing after its move";
      h->UnRegisterSession(s);
      ASSERT_TRUE(gwtest::Drain(next));
      EXPECT_EQ(rig.hub->ChannelSubscribeCount("ST"), 0);
      EXPECT_EQ(rig.near->RequestCount(), 0u);
    }
  }
}

// Each kind makes 40 x 25 = 1000 moves. After every round all queued work is drained and one block
// is published, so a rover whose count did not grow has lost its subscription in that round.
TEST(MovingRover, FortyRoversJumpingBetweenRequestsOfOneStationAllKeepReceiving) {
  StationRig rig("mv40");
  ASSERT_TRUE(rig.hub && rig.near);
  constexpr int kRovers = 40;
  constexpr int kRounds = 25;
  constexpr int kThreads = 4;
  for (const auto& k : kMoveKinds) {
    SCOPED_TRACE(k.name);
    auto h = k.make(rig.SrcId());
    const auto [here, there] = TwoPlaces(k);
    const std::string ids[] = {k.request_id(here), k.request_id(there)};
    std::vector<std::shared_ptr<FakeSession>> rovers;
    for (int i = 0; i < kRovers; ++i) {
      rovers.push_back(std::make_shared<FakeSession>(std::string(k.name) + std::to_string(i)));
      h->RegisterSession(rovers.back());
    }
    int silent = 0;
    for (int round = 0; round < kRounds; ++round) {
      {
        // Half the rovers jump one way and half the other, from several threads at once.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            // Thread t takes rovers t, t+4, t+8 and so on, so no rover is handled by two threads
            // in a round. As these indexes share their parity, threads 0 and 2 send theirs one way
            // while 1 and 3 send theirs the other, and adding the round number makes every rover
            // change place each time.
            for (int i = t; i < kRovers; i += kThreads) {
              h->OnNtripData(rovers[i], (round + i) % 2 == 0 ? here : there);
            }
          });
        }
      }
      // The threads have been joined by the end of the scope above, so no further moves can be
      // queued while the groups are drained.
      for (const auto& id : ids) ASSERT_TRUE(gwtest::Drain(id));
      std::vector<std::size_t> before;
      for (const auto& r : rovers) before.push_back(r->Received());
      rig.Publish();
      for (int i = 0; i < kRovers; ++i) silent += rovers[i]->Received() == before[i] ? 1 : 0;
    }
    EXPECT_EQ(silent, 0) << "moves after which a rover received nothing, of " << kRovers * kRounds;
    for (const auto& r : rovers) h->UnRegisterSession(r);
    for (const auto& id : ids) ASSERT_TRUE(gwtest::Drain(id));
    EXPECT_EQ(rig.hub->ChannelSubscribeCount("ST"), 0);
    EXPECT_EQ(rig.near->RequestCount(), 0u);
  }
}

// No position is sent after the hub returns, so both rovers depend on the source subscribing again
// by itself: one for a request made before the station went, the other for one made while it was
// away.
TEST(MovingRover, RoversReceiveAgainWhenTheirStationComesBack) {
  StationRig rig("back");
  ASSERT_TRUE(rig.hub && rig.near);
  int n = 0;
  for (const auto& k : kMoveKinds) {
    SCOPED_TRACE(k.name);
    auto h = k.make(rig.SrcId());
    const auto [here, there] = TwoPlaces(k);
    const std::string ids[] = {k.request_id(here), k.request_id(there)};
    auto parked = std::make_shared<FakeSession>("back-" + std::to_string(n++));
    auto mover = std::make_shared<FakeSession>("back-" + std::to_string(n++));
    for (const auto& s : {parked, mover}) {
      h->RegisterSession(s);
      h->OnNtripData(s, here);
    }
    ASSERT_TRUE(gwtest::Drain(ids[0]));
    // The station's plug-in goes away; one rover moves while it is gone; then it comes back.
    ASSERT_TRUE(plugin::ReloadPlugsJSONStr(R"([{"id":"back-hub","type":"NONE"}])").err);
    // Drops the test's own reference to the released hub; the subscriber counts below must come
    // from the new one.
    rig.hub.reset();
    h->OnNtripData(mover, there);
    for (const auto& id : ids) ASSERT_TRUE(gwtest::Drain(id));
    ASSERT_TRUE(plugin::ReloadPlugsJSONStr(R"([{"id":"back-hub","type":"test.gwmp.hub"}])").err);
    rig.hub =
        std::dynamic_pointer_cast<runtime::SubscribeCenter>(plugin::FindPluginByID("back-hub"));
    ASSERT_TRUE(rig.hub);
    for (const auto& id : ids) ASSERT_TRUE(gwtest::Drain(id));
    for (const auto& s : {parked, mover}) {
      const std::size_t before = s->Received();
      rig.Publish();
      EXPECT_GT(s->Received(), before)
          << s->GetSessionID() << " receives nothing from the station that came back";
      h->UnRegisterSession(s);
    }
    for (const auto& id : ids) ASSERT_TRUE(gwtest::Drain(id));
    EXPECT_EQ(rig.hub->ChannelSubscribeCount("ST"), 0);
    EXPECT_EQ(rig.near->RequestCount(), 0u);
  }
}

// The nearest-station source released and loaded again while rovers are attached: at its next
// position each rover is served by the new source alone, from the station it stands nearest
// (whether it stayed or moved to another station), and once the rovers leave no subscription
// is left at the stations' hub.
TEST(MovingRover, ASourceReloadedUnderItsRoversLeavesEachOneStation) {
  const Station a{"A", "TA", kStationLng, kStationLat};
  const Station b{"B", "TB", kStationLng, kStationLat + 0.3};  // about 33 km north
  StationRig rig("reload", {a, b});
  ASSERT_TRUE(rig.hub && rig.near);
  constexpr int kRovers = 5;
  int n = 0;
  for (const auto& k : kMoveKinds) {
    for (const bool stay : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (stay ? ", rovers stay" : ", rovers move to B"));
      // The counts before the rovers join are the level the hub must return to after they leave.
      const int start_a = rig.hub->ChannelSubscribeCount("TA");
      const int start_b = rig.hub->ChannelSubscribeCount("TB");
      auto h = k.make(rig.SrcId());
      const gnss::NMEA here = TwoPlaces(k).first;
      const gnss::NMEA there = Exact(b.lng, b.lat);
      const std::string ids[] = {k.request_id(here), k.request_id(there)};
      std::vector<std::shared_ptr<FakeSession>> rovers;
      for (int i = 0; i < kRovers; ++i) {
        rovers.push_back(std::make_shared<FakeSession>("reload-" + std::to_string(n++)));
        h->RegisterSession(rovers.back());
        h->OnNtripData(rovers.back(), here);
      }
      ASSERT_TRUE(gwtest::Drain(ids[0]));
      rig.ReloadSource();
      ASSERT_TRUE(rig.near);
      // In the staying case the position is the same as before, so the distance rules alone would
      // not renew anything. The handler has to notice that its source was replaced.
      for (const auto& r : rovers) h->OnNtripData(r, stay ? here : there);
      for (const auto& id : ids) ASSERT_TRUE(gwtest::Drain(id));
      std::vector<std::size_t> before;
      for (const auto& r : rovers) before.push_back(r->Received());
      rig.hub->DispatchData("TA", {}, std::any(plugin::MakeByteBlock({0xA1})), {});
      rig.hub->DispatchData("TB", {}, std::any(plugin::MakeByteBlock({0xB2})), {});
      // Each station sends its own single byte, so the comparison catches every wrong outcome:
      // nothing received, the wrong station, both stations, or the same byte twice through a
      // leftover subscription.
      const std::vector<std::uint8_t> want = {stay ? std::uint8_t{0xA1} : std::uint8_t{0xB2}};
      for (int i = 0; i < kRovers; ++i) {
        const std::vector<std::uint8_t> got(
            rovers[i]->got.begin() + static_cast<std::ptrdiff_t>(before[i]), rovers[i]->got.end());
        EXPECT_EQ(got, want) << rovers[i]->GetSessionID();
      }
      for (const auto& r : rovers) h->UnRegisterSession(r);
      for (const auto& id : ids) ASSERT_TRUE(gwtest::Drain(id));
      EXPECT_EQ(rig.hub->ChannelSubscribeCount("TA"), start_a);
      EXPECT_EQ(rig.hub->ChannelSubscribeCount("TB"), start_b);
      EXPECT_EQ(rig.near->RequestCount(), 0u);
    }
  }
}

// The gateway as a session sees it, with the handler under test as every mount point.
class MpOwner : public IGwSessionOwner {
 public:
  explicit MpOwner(CasterGwMpPtr mp) : mp_(std::move(mp)) {}
  CasterGwMpPtr GetMpPlugin(const std::string&) override { return mp_; }
  std::string TraceFileFmt() const override { return ""; }
  foundation::Duration TraceWriteInterval() const override { return std::chrono::hours(1); }
  void SendCltTrace(const std::function<void(foundation::SuperValue&)>&) override {}
  std::string LogType() const override { return "mp-test"; }

 private:
  CasterGwMpPtr mp_;
};

// What a source's calls leave in place: requests begun and not ended, subscriptions not taken
// back, and calls that had nothing to end.
std::vector<std::string> LeftInPlace(const std::vector<std::string>& calls) {
  // Requests are counted because one id may be begun several times, while subscriptions are held
  // as a set. For "begin X, sub X, end X" the result is one entry, "subscription X"; an end with
  // no begin drives the count to -1 and is reported at once.
  std::map<std::string, int> begun;
  std::set<std::string> subscribed;
  std::vector<std::string> left;
  for (const std::string& c : calls) {
    const std::size_t sp = c.find(' ');
    const std::string what = c.substr(0, sp), id = c.substr(sp + 1);
    if (what == "begin") ++begun[id];
    if (what == "end" && --begun[id] < 0) left.push_back("end without begin " + id);
    if (what == "sub") subscribed.insert(id);
    if (what == "unsub" && subscribed.erase(id) == 0) left.push_back("unsub without sub " + id);
  }
  for (const auto& [id, n] : begun) {
    if (n > 0) left.push_back("request " + id);
  }
  for (const auto& id : subscribed) left.push_back("subscription " + id);
  return left;
}

TEST(MovingRover, ARoverLeavingDuringItsMoveLeavesNothingBehind) {
  auto src = LoadFakeSrc("leave-src");
  ASSERT_TRUE(src);
  for (const auto& k : kMoveKinds) {
    SCOPED_TRACE(k.name);
    auto h = k.make("leave-src");
    auto owner = std::make_shared<MpOwner>(h);
    auto s = std::make_shared<NtripCltSession>(
        owner, std::weak_ptr<ntrip::GnssCasterConn>(),
        NtripCltSession::Init{.id = std::string("leave-") + k.name,
                              .user = "u",
                              .reqservice = "MP",
                              .traceflag = 0,
                              .loginData = "",
                              .loginTime = foundation::Now()});
    const auto [here, there] = TwoPlaces(k);
    s->OnNmea(here);
    // The rover goes (its connection closes, the gateway is released) on another thread while
    // the handler is half-way through its move; the move is given the time to be overtaken.
    std::promise<void> left;
    // Declared after the promise so that it is joined before the promise it fulfils is destroyed.
    std::jthread leaving;
    src->on_begin = [&](const std::string& id) {
      // Acts only on the move to the second place and only once. The wait has a time limit because
      // the disconnect may itself have to wait for the move to finish; in that case the move
      // simply goes on after 300 ms.
      if (id != k.request_id(there) || leaving.joinable()) return;
      leaving = std::jthread([&] {
        s->OnDisconnected();
        left.set_value();
      });
      (void)left.get_future().wait_for(std::chrono::milliseconds(300));
    };
    s->OnNmea(there);
    // The calls are examined only when the disconnect is complete. Joining a thread that was never
    // started throws, so the test cannot pass without the hook having run.
    leaving.join();
    // The hook refers to locals of this pass, and the source outlives them, so it must be cleared
    // before the next pass.
    src->on_begin = nullptr;
    EXPECT_EQ(LeftInPlace(src->Take()), std::vector<std::string>{});
    // SessionCount is reached through the concrete handler types, so the test finds out which of
    // the two it has.
    const auto* direct = dynamic_cast<const NtripCasterGWDirectMp*>(h.get());
    const auto* grid = dynamic_cast<const NtripCasterGWGridMp*>(h.get());
    EXPECT_EQ(direct ? direct->SessionCount() : grid->SessionCount(), 0u);
    s->OnNmea(here);
    EXPECT_EQ(src->Take(), std::vector<std::string>{}) << "a rover that left moved again";
  }
  (void)plugin::ReloadPlugsJSONStr(R"([{"id":"leave-src","type":"NONE"}])");
}

TEST(MovingRover, ASentenceWithoutAReadablePositionNeitherMovesNorLocksTheRover) {
  // The rover is 110 m from B; A is 22 km north.
  const gnss::NMEA near_b = Exact(kStationLng, kStationLat);
  StationRig rig("badpos", {{"A", "STA", kStationLng, gwtest::NorthLat(kStationLat, 22000)},
                            {"B", "STB", kStationLng, gwtest::NorthLat(kStationLat, -110)}});
  ASSERT_TRUE(rig.hub && rig.near);
  struct Row {
    const char* name;
    const char* b;
    const char* l;
  };
  // Besides values that are not finite or are missing, the table has numbers that parse well but
  // lie outside the globe: 9500.0 is 95 degrees of latitude and 18100.0 is 181 degrees of
  // longitude.
  const Row kRows[] = {
      {"nan latitude", "nan", "11418.00000000"},
      {"nan longitude", "3030.00000000", "nan"},
      {"inf latitude", "inf", "11418.00000000"},
      {"-inf longitude", "3030.00000000", "-inf"},
      {"latitude 9500.0", "9500.0", "11418.00000000"},
      {"longitude 18100.0", "3030.00000000", "18100.0"},
      {"empty latitude", "", "11418.00000000"},
      {"both empty", "", ""},
  };
  int n = 0;
  for (const auto& k : kMoveKinds) {
    for (const Row& r : kRows) {
      SCOPED_TRACE(std::string(k.name) + ", " + r.name);
      gnss::NMEA bad = near_b;
      bad.B = r.b;
      bad.L = r.l;
      bad = bad.Clone();
      auto h = k.make(rig.SrcId());
      auto s = std::make_shared<FakeSession>("badpos-" + std::to_string(n++));
      h->RegisterSession(s);
      // The bad sentence comes first, while the rover has no request yet. It must not create one,
      // and the good sentence after it must still bring the rover to its nearest station, B.
      h->OnNtripData(s, bad);
      EXPECT_TRUE(s->request_id.empty());
      h->OnNtripData(s, near_b);
      const std::string id = s->request_id;
      ASSERT_FALSE(id.empty());
      ASSERT_TRUE(gwtest::Drain(id));
      EXPECT_EQ(rig.near->RequestStationId(id), "B");
      EXPECT_EQ(rig.hub->ChannelSubscribeCount("STB"), 1);
      // The same sentence is sent again now that a request exists, where it must be ignored and
      // neither move nor drop the rover.
      h->OnNtripData(s, bad);
      EXPECT_EQ(s->request_id, id) << "a bad sentence moved the rover";
      h->UnRegisterSession(s);
      ASSERT_TRUE(gwtest::Drain(id));
      EXPECT_EQ(rig.hub->ChannelSubscribeCount("STB"), 0);
    }
  }
}

}  // namespace
}  // namespace gateway
