/*
 * Checks how a copier turns a text file of mount points, plus one source template, into plug-in
 * entries. Two tests build the entry list and inspect it by path without loading it, one feeds
 * configurations to ReloadConf, and the last runs the whole chain. There an uploader sends bytes
 * to a local caster, a client entry made by the copier pulls them, and a sink plug-in keeps them
 * for comparison. Helpers write the mount point file, which must exist before the copier is given
 * its configuration.
 */
#include "ntrip/plg_caster_copy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/secret_mask.h"
#include "ntrip/plg_ntrip_clt.h"
#include "ntrip/plg_ntrip_svr.h"
#include "ntrip_peer.h"
#include "ntrip_plug_test_util.h"
#include "runtime/app_vars.h"
#include "support/eventually.h"

namespace ntrip {
namespace {

using test_support::Eventually;
using testing::Conf;

// Replaces the whole file, so a test can write a mount point's line again to switch it off. The
// temporary stream is closed at the end of the statement, so the text is written out before the
// copier reads it.
void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The JSON text of the value at the path ("" when absent).
std::string At(const foundation::SuperValue& list, const std::string& path) {
  // Strings come back as JSON text with their quotes, so an empty result in a case means the path
  // is absent; a present but empty string would give two quote characters.
  const foundation::SuperValue v = list.ValueByPath(path);
  return v.IsNil() ? "" : v.AsJSONBytes(true);
}

// The entries of a mount point stand together in the order source, raw file, observation file, so
// with all three present the first line of the file fills indexes 0 to 2.
TEST(CasterCopy, FileLinesToEntries) {
  struct Case {
    std::string name, lines, extra;
    int entries;
    std::vector<std::pair<std::string, std::string>> want;  // path -> JSON text
  };
  // The sentence holds commas itself, and the line is split at them: from "MP5,1,$GPGGA,1,2" the
  // third field is just "$GPGGA", which is the value expected as nmea.
  constexpr std::string_view kGga = "$GPGGA,1,2";
  // A mount point switched off still yields its three entries, with type NONE, which releases
  // plug-ins loaded under those ids. In the path-character case three lines give 6 entries, not 9:
  // the raw file name holds $mp$ and its entry is left out, while the fixed name /d/obs.rnx is
  // kept. So index 1 is already the observation entry of "../up", and index 2 the source of "A/B".
  const std::vector<Case> cases = {
      {"plain-line-three-entries",
       "MP1\n",
       "",
       3,
       {{"0.id", R"("ID_src_MP1")"},
        {"0.type", R"("ntrip.clt")"},
        {"0.conf.mountpoint", R"("MP1")"},
        {"0.conf.output", R"({"id":"LOC","topic":"MP1"})"},
        {"1.id", R"("ID_raw_MP1")"},
        {"1.type", R"("gnss.rtcm.rawfile")"},
        {"1.conf.input", R"({"id":"LOC","topic":"MP1"})"},
        {"1.conf.filename", R"("/d/MP1/raw.rtcm")"},
        {"1.conf.write-cache-size", R"("512K")"},
        {"2.id", R"("ID_obs_MP1")"},
        {"2.type", R"("gnss.rtcm.rinex.v3.obs.file")"},
        {"2.conf.write-epoch-num", "5"},
        {"2.conf.fixInterval", "0"},
        {"2.conf.filename", R"("/d/obs.rnx")"}}},
      {"false-switches-off",
       "MP2,false\n",
       "",
       3,
       {{"0.type", R"("NONE")"},
        {"0.conf.mountpoint", ""},
        {"1.type", R"("NONE")"},
        {"2.type", R"("NONE")"}}},
      {"enable-word-untrimmed", "MP3, true\n", "", 3, {{"0.type", R"("NONE")"}}},
      {"chinese-yes-enables",
       "  MP4,是\r\n\n",
       "",
       3,
       {{"0.type", R"("ntrip.clt")"}, {"0.conf.mountpoint", R"("MP4")"}}},
      {"third-field-is-nmea",
       std::string("MP5,1,") + std::string(kGga) + "\n",
       "",
       3,
       {{"0.conf.nmea", R"("$GPGGA")"}}},
      {"own-id-and-output-kept",
       "MP6\n",
       R"(,"src-templ":{"id":"$plugid$_$mp$_s","type":"ntrip.clt","conf":{"output":"X"}},)"
       R"("obsinterval":30,"obs-write-epoch-num":2,"raw-write-cache-size":"1M")",
       3,
       {{"0.id", R"("ID_MP6_s")"},
        {"0.conf.output", R"("X")"},
        {"1.conf.write-cache-size", R"("1M")"},
        {"2.conf.fixInterval", "30"},
        {"2.conf.write-epoch-num", "2"}}},
      // A line holds no comma, but quotes and braces would end a value and the object early.
      {"quotes-stay-inside-values",
       "MP7\"}}\"x\n",
       R"(,"src-templ":{"type":"ntrip.clt","conf":{"remoteaddr":"h:1/$mp$"}})",
       3,
       {{"0.type", R"("ntrip.clt")"},
        {"0.conf.remoteaddr", R"("h:1/MP7\"}}\"x")"},
        {"0.conf.mountpoint", R"("MP7\"}}\"x")"},
        {"1.type", R"("gnss.rtcm.rawfile")"},
        {"1.conf.input.topic", R"("MP7\"}}\"x")"},
        {"2.conf.input.topic", R"("MP7\"}}\"x")"}}},
      {"path-characters-kept-out-of-file-names",
       "../up\nA/B\nC\\D\n",
       "",
       6,
       {{"0.conf.mountpoint", R"("../up")"},
        {"1.id", R"("ID_obs_../up")"},
        {"2.conf.mountpoint", R"("A/B")"},
        {"3.id", R"("ID_obs_A/B")"},
        {"5.id", R"("ID_obs_C\\D")"}}},
      {"empty-lines-and-fields-skipped", "\n  \t\n,true\n", "", 0, {}},
  };
  testing::TempDir dir("copy_lines");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.path() / "mp.txt", c.lines);
    std::string conf = R"({"mpfile":")" + (dir.path() / "mp.txt").string() +
                       R"(","local":"LOC","rawfile":"/d/$mp$/raw.rtcm","obsfile":"/d/obs.rnx")";
    // A case that brings its own src-templ replaces the default one, so the key never appears
    // twice. Each extra text starts with a comma because the object is still open here; the brace
    // is added last.
    conf += c.extra.find("src-templ") == std::string::npos
                ? R"(,"src-templ":{"type":"ntrip.clt","conf":{"remoteaddr":"h:1"}})" + c.extra
                : c.extra;
    conf += "}";
    ProjGnssCasterCopy copy;
    copy.SetPlugID("ID");
    auto list = copy.BuildList(Conf(conf));
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->Count(), c.entries) << list->AsJSONBytes(true);
    for (const auto& [path, json] : c.want) EXPECT_EQ(At(*list, path), json) << path;
  }
}

// A short secret variable filled at the load into the templates and file names: each text the
// copier makes of them for a mount point is shown with the secret masked and the rest as made.
TEST(CasterCopy, MadeEntriesKeepAFilledSecretMasked) {
  constexpr std::string_view kPin = "Zq7k";
  runtime::RegisterFactoryVar("copy_pin", foundation::Var(std::string(kPin)));
  foundation::AddFilledOnlySecret(std::string(kPin));
  testing::TempDir dir("copy_secret");
  WriteFile(dir.path() / "mp.txt", "MP1\n");
  // Filling happens in two stages. The double-dollar variable is replaced here, before the copier
  // sees the configuration, while $mp$ and $plugid$ stay for BuildList. The raw file name thus
  // first gains the pin after "r", and then "/d/$mp$/" becomes "/d/MP1/".
  const std::string conf = runtime::ReplacePlaceholderJSON(
      R"({"mpfile":")" + (dir.path() / "mp.txt").string() +
          R"(","local":"LOC","rawfile":"/d/$mp$/r$$copy_pin$$.rtcm",)"
          R"("obsfile":"/d/$mp$_o$$copy_pin$$.rnx","src-templ":{"id":"$plugid$_$mp$_$$copy_pin$$",)"
          R"("type":"ntrip.clt","conf":{"connstring":"ntripclt://u:p@h:1/$mp$_$$copy_pin$$"}}})",
      "$$", "$$");
  ProjGnssCasterCopy copy;
  copy.SetPlugID("ID");
  auto list = copy.BuildList(Conf(conf));
  ASSERT_TRUE(list) << list.error().Text();
  struct Row {
    const char* path;
    std::string shown;
  };
  // The connect string shows two masks: one for the user and password before the "@", one for the
  // pin at the end of the mount point.
  const Row kRows[] = {
      {"0.id", "ID_MP1_***"},
      {"0.conf.connstring", "ntripclt://***@h:1/MP1_***"},
      {"1.conf.filename", "/d/MP1/r***.rtcm"},
      {"2.conf.filename", "/d/MP1_o***.rnx"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.path);
    const std::string made = list->ValueByPath(row.path).String();
    // The entry itself must carry the real pin, since the plug-in needs it to work; only the shown
    // text is masked.
    EXPECT_NE(made.find(kPin), std::string::npos) << made;
    EXPECT_EQ(foundation::MaskSecretValue(made), row.shown);
    // The same value must also be masked when it sits inside a longer message, with the words
    // around it untouched.
    EXPECT_EQ(foundation::MaskConfiguredText("open " + made + " failed"),
              "open " + row.shown + " failed");
  }
  // These registrations are not tied to the copier object, so they are undone by hand to keep the
  // pin out of later tests.
  foundation::RemoveFilledOnlySecret(std::string(kPin));
  runtime::UnRegisterFactoryVar("copy_pin");
}

TEST(CasterCopy, ConfigurationErrors) {
  testing::TempDir dir("copy_errors");
  ProjGnssCasterCopy copy;
  copy.SetPlugID("E");
  // An empty mpfile is accepted, even with no template given.
  EXPECT_TRUE(copy.ReloadConf(Conf(R"({"mpfile":""})")));
  WriteFile(dir.path() / "mp.txt", "MP1\n");
  // The file exists by now, so the absent template is the only reason left for the refusal.
  const auto no_templ =
      copy.ReloadConf(Conf(R"({"mpfile":")" + (dir.path() / "mp.txt").string() + "\"}"));
  ASSERT_FALSE(no_templ);
  EXPECT_EQ(no_templ.error().Text(), "未指定src-templ参数");
  // The reverse case: a template is present, but the named file was never written.
  EXPECT_FALSE(copy.ReloadConf(Conf(R"({"mpfile":")" + (dir.path() / "none.txt").string() +
                                    R"(","src-templ":{"type":"ntrip.clt"}})")));
}

// The loaded entries pull each mount point from a caster into the local plug-in; switching a
// mount point off releases its plug-ins.
TEST(CasterCopy, EntriesRunAgainstLocalCaster) {
  testing::LocalCaster upstream;
  ASSERT_TRUE(upstream.plug);
  // The uploader is created directly instead of being loaded by id, so it has to be configured and
  // released by hand.
  auto svr = std::make_shared<ProjNtripSvrPlug>();
  svr->SetPlugID(testing::FreshId("copy_up"));
  ASSERT_TRUE(svr->ReloadConf(Conf(R"({"connstring":"pw@)" + upstream.Addr() + R"(/MPA"})")));
  // MPA must have its source on the caster before the copier's client asks for it.
  ASSERT_TRUE(Eventually([&] { return svr->Admitted(); }));

  const std::string local = testing::FreshId("copy_local");
  // Loaded ahead of the copier, because the made source names this id as its output.
  auto sink = testing::LoadPlug<testing::SinkPlug>(local, testing::kSinkType);
  ASSERT_TRUE(sink);
  testing::TempDir dir("copy_run");
  WriteFile(dir.path() / "mp.txt", "MPA\n");
  const std::string id = testing::FreshId("copy");
  const std::string conf = R"({"mpfile":")" + (dir.path() / "mp.txt").string() + R"(","local":")" +
                           local + R"(","rawfile":")" + (dir.path() / "$mp$.rtcm").string() +
                           R"(","src-templ":{"type":"ntrip.clt","conf":{"remoteaddr":")" +
                           upstream.Addr() + R"("}}})";
  auto copy = testing::LoadPlug<ProjGnssCasterCopy>(id, ProjGnssCasterCopy::kTypeKey, conf);
  ASSERT_TRUE(copy);
  // The id follows the default pattern of the first test: copier id, "_src_", mount point.
  auto src = std::dynamic_pointer_cast<ProjNtripClient>(plugin::FindPluginByID(id + "_src_MPA"));
  ASSERT_TRUE(src);
  EXPECT_TRUE(plugin::FindPluginByID(id + "_raw_MPA"));
  ASSERT_TRUE(Eventually([&] { return upstream.plug->Caster()->NtripCltOnlineCnt.load() == 1; }));
  // Blocks reach the sink before the test sends its stream, so the later check compares the end of
  // the joined bytes, not the whole. Joining also allows for the stream arriving in several
  // pieces.
  ASSERT_TRUE(Eventually([&] { return !sink->Blocks().empty(); }));
  const std::string stream = testing::StreamBytes(4000);
  ASSERT_TRUE(svr->DispatchData(
      "t", {}, std::any(plugin::MakeByteBlock({stream.begin(), stream.end()})), {}));
  ASSERT_TRUE(Eventually([&] { return sink->Joined().ends_with(stream); }));

  // "off" is not an enabling word, so the reload with an unchanged configuration reads the file
  // again and turns the entries to NONE.
  WriteFile(dir.path() / "mp.txt", "MPA,off\n");
  EXPECT_TRUE(copy->ReloadConf(Conf(conf)));
  // Checked without waiting: the plug-ins must be gone from the group once ReloadConf returns. The
  // lookup is what counts, as src still holds the client object itself.
  EXPECT_FALSE(plugin::FindPluginByID(id + "_src_MPA"));
  EXPECT_FALSE(plugin::FindPluginByID(id + "_raw_MPA"));
  (void)svr->OnObjectNotify({}, runtime::kNotifyRelease, {});
  // The copier goes before the sink its source delivered to. The caster needs no call here, since
  // its owner releases it when the test ends.
  testing::ReleasePlug(id);
  testing::ReleasePlug(local);
}

}  // namespace
}  // namespace ntrip
