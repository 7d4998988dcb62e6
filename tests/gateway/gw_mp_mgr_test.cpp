/*
 * Feeds JSON configuration to the mount point manager and checks what it then answers: the source
 * table text, the NMEA flag and the handler of a mount point. The manager finds plug-ins through a
 * function given to its constructor, so the first two tests pass one that finds nothing and the
 * last passes one backed by a map. Reloads on one manager add up, and several checks rely on that.
 */
#include "gateway/gw_mp_mgr.h"

#include <gtest/gtest.h>

#include <map>

#include "plugin/plg_base.h"

namespace gateway {
namespace {

foundation::SuperValue J(std::string_view text) { return foundation::NewSVObjectFromBufIfErrThenNew(text); }

class FakeHandler : public plugin::PlgBase, public ICasterGwMp {
 public:
  void OnNtripData(const CltSessionPtr&, const gnss::NMEA&) override {}
  void RegisterSession(const CltSessionPtr&) override {}
  void UnRegisterSession(const CltSessionPtr&) override {}
};

// Can be found by id but does not implement ICasterGwMp, so a mount point naming it is treated as
// having no handler of its own.
class NotAHandler : public plugin::PlgBase {};

TEST(MpMgr, SourceTableOrderVisibilityAndLines) {
  NtripCasterMPMgr m([](std::string_view) { return runtime::ObjectPtr(); });
  m.ReloadConf(J(R"([
    {"id":"C","sn":2},
    {"id":"B","sn":1,"srcText":"STR;$id$;own;$id$"},
    {"id":"A","sn":1},
    {"id":"HID","show":0}
  ])"));
  // Rows go by sn, then by id: A and B share 1, so A leads, and C with 2 comes last. Both $id$
  // marks in B's srcText are replaced.
  EXPECT_EQ(m.GetSourceTableText(),
            "STR;A;A;UNKOWN;UNKOWN;0;UNKOWN;misc;CHN;0;0;1;1;;none;B;N;0;;;\r\n"
            "STR;B;own;B\r\n"
            "STR;C;C;UNKOWN;UNKOWN;0;UNKOWN;misc;CHN;0;0;1;1;;none;B;N;0;;;\r\n");
  // Hidden but known: its nmea flag is still read.
  EXPECT_EQ(m.IsNMEA("HID"), 1);
  EXPECT_EQ(m.IsNMEA("NONE"), -1);
  // A later list changes only what it gives and keeps the rest.
  m.ReloadConf(J(R"({"list":{"x":{"id":"C","sn":0}}})"));
  // C's sn drops from 2 to 0, ahead of A and B at 1. Here the list is an object, and its key x
  // plays no part.
  EXPECT_TRUE(m.GetSourceTableText().starts_with("STR;C;C;")) << m.GetSourceTableText();
  EXPECT_NE(m.GetSourceTableText().find("STR;B;own;B\r\n"), std::string::npos);
}

TEST(MpMgr, NmeaFlagFromLineAndKey) {
  struct Case {
    const char* entry;
    int want;
  };
  // The flag is field 11 of the line, counting STR as 0. Text there reads as 0, a line too short
  // gives 1, and the nmea key overrides the line.
  const Case cases[] = {
      {R"({"id":"M"})", 1},
      {R"({"id":"M","srcText":"STR;M;M;RTCM3;x;2;GPS;net;CHN;30;114;0;1;sNTRIP;none;B;N;0;"})", 0},
      {R"({"id":"M","srcText":"STR;M;M;RTCM3;x;2;GPS;net;CHN;30;114;0;1","nmea":1})", 1},
      {R"({"id":"M","srcText":"STR;M;M;RTCM3;x;2;GPS;net;CHN;30;114;zz;1"})", 0},
      {R"({"id":"M","srcText":"STR;M;short"})", 1},
      {R"({"id":"M","nmea":0})", 0},
  };
  for (const auto& c : cases) {
    // A new manager for each case, since a reused one would keep M's earlier settings.
    NtripCasterMPMgr m([](std::string_view) { return runtime::ObjectPtr(); });
    m.ReloadConf(J(std::string("[") + c.entry + "]"));
    EXPECT_EQ(m.IsNMEA("M"), c.want) << c.entry;
  }
}

TEST(MpMgr, HandlerLookupFallsBackToDefaultAndFollowsRelease) {
  std::map<std::string, runtime::ObjectPtr> living;
  auto own = std::make_shared<FakeHandler>();
  auto def = std::make_shared<FakeHandler>();
  living["own"] = own;
  living["def"] = def;
  living["plain"] = std::make_shared<NotAHandler>();
  // Captures the map by reference, so later changes to it reach the manager without a reload.
  NtripCasterMPMgr m([&](std::string_view id) {
    auto it = living.find(std::string(id));
    return it == living.end() ? runtime::ObjectPtr() : it->second;
  });
  m.ReloadConf(J(R"({"list":[{"id":"A","mp-plugin":"own"},{"id":"B","mp-plugin":"plain"},{"id":"C"}]})"));
  EXPECT_EQ(m.GetMpPlugin("A").get(), static_cast<ICasterGwMp*>(own.get()));
  // No default handler yet: other mount points have none.
  EXPECT_EQ(m.GetMpPlugin("B"), nullptr);
  EXPECT_EQ(m.GetMpPlugin("UNLISTED"), nullptr);
  m.ReloadConf(J(R"({"default-mp-plugin":"def"})"));
  for (const char* mp : {"B", "C", "UNLISTED"}) {
    EXPECT_EQ(m.GetMpPlugin(mp).get(), static_cast<ICasterGwMp*>(def.get())) << mp;
  }
  // A released handler is dropped; its mount point falls back until one of that id lives again.
  own->Release();
  // The test's own pointer still keeps the object alive, so the fallback cannot depend on its
  // destruction.
  living.erase("own");
  EXPECT_EQ(m.GetMpPlugin("A").get(), static_cast<ICasterGwMp*>(def.get()));
  auto again = std::make_shared<FakeHandler>();
  living["own"] = again;
  EXPECT_EQ(m.GetMpPlugin("A").get(), static_cast<ICasterGwMp*>(again.get()));
}

}  // namespace
}  // namespace gateway
