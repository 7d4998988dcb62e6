/*
 * Checks the cleaning of old files, first through DeletePreFile and then through the
 * SysDriverMonitor plug-in. Disk usage and deletion are passed in as CleanOps, so most tests run
 * against a small made-up volume whose free space grows as files of a Tree disappear. Each
 * deletion thus changes the next usage reading, which decides whether cleaning goes on. One test
 * uses the real delete beside an open recorder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "entry_test_support.h"
#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "plugin/plg_raw_file.h"
#include "plugin/sys_driver_monitor.h"
#include "test_plugins.h"
#include "support/written_lines.h"

namespace plugin {
namespace {

namespace fs = std::filesystem;
using test_support::WrittenLines;
using testing::TempDir;

// The result is dereferenced without a check, so the text has to be well-formed JSON.
foundation::SuperValue Conf(std::string_view json) { return *foundation::NewSVFromBuf(json); }

void WriteFile(const fs::path& p, int size, int age_minutes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(static_cast<std::size_t>(size), 'x');
  // The age is set last, after the temporary stream has closed; a later write would make the file
  // new again.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(age_minutes));
}

// A tree with files of known ages, a file too deep to be chosen, and links pointing out.
struct Tree {
  TempDir dir;
  fs::path root;
  fs::path outside;
  Tree() {
    root = dir.path() / "rec";
    outside = dir.path() / "elsewhere";
    WriteFile(root / "a.dat", 100, 30);
    WriteFile(root / "sub/b.dat", 100, 50);  // the oldest, but it cannot be deleted
    WriteFile(root / "sub/c.dat", 100, 40);
    WriteFile(root / "l1/l2/l3/l4/l5/e.dat", 100, 20);         // five levels down: still chosen
    WriteFile(root / "l1/l2/l3/l4/l5/l6/deep.dat", 100, 900);  // six levels down: never
    // The files outside are older than any choosable one, so a cleaner that followed the links
    // would take them first.
    WriteFile(outside / "victim.dat", 100, 999);
    WriteFile(outside / "dir/victim2.dat", 100, 999);
    fs::create_symlink(outside / "victim.dat", root / "link.dat");
    fs::create_symlink(outside / "dir", root / "linkdir");
  }
  // The volume: 10000 bytes, with the four choosable files using 100 bytes each.
  CleanOps Ops(std::vector<std::string>* removed) const {
    CleanOps ops;
    const std::vector<fs::path> counted = {root / "a.dat", root / "sub/b.dat", root / "sub/c.dat",
                                           root / "l1/l2/l3/l4/l5/e.dat"};
    // Free space is worked out anew at each call from the files still present: 9600 at the start,
    // 9700 after one deletion. The path list is captured by copy because the callback outlives
    // this function.
    ops.disk_usage = [counted](const std::string&) -> foundation::Result<foundation::DiskStatus> {
      foundation::DiskStatus d;
      d.All = 10000;
      d.Free = d.All;
      for (const auto& p : counted) d.Free -= fs::exists(p) ? 100 : 0;
      d.Used = d.All - d.Free;
      return d;
    };
    const std::string refused = (root / "sub/b.dat").string();
    // A refused file stays on disk and keeps using its 100 bytes. Only successful deletions are
    // recorded, in order, through a pointer that must stay valid as long as the returned ops are
    // used.
    ops.remove = [refused, removed](const std::string& path) -> foundation::Status {
      if (path == refused) return foundation::Fail("operation not permitted");
      removed->push_back(path);
      fs::remove(path);
      return {};
    };
    return ops;
  }
};

TEST(DiskCleanup, DeletesOldestFirstUntilTheTriggerClears) {
  Tree t;
  std::vector<std::string> removed;
  WrittenLines log;
  // Free below 9850 holds while two or more of the four files remain.
  const CleanResult r = DeletePreFile("clean", t.root.string(), 9850, 0, t.Ops(&removed));
  // b.dat is tried first and refused, so free space stays at 9600. Deleting c, a and e then gives
  // 9700, 9800 and 9900, and the last value clears the trigger.
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.bytes, 300);
  EXPECT_EQ(removed,
            (std::vector<std::string>{(t.root / "sub/c.dat").string(), (t.root / "a.dat").string(),
                                      (t.root / "l1/l2/l3/l4/l5/e.dat").string()}));
  EXPECT_TRUE(fs::exists(t.root / "sub/b.dat"));
  EXPECT_TRUE(fs::exists(t.root / "l1/l2/l3/l4/l5/l6/deep.dat"));
  EXPECT_TRUE(fs::exists(t.outside / "victim.dat"));
  EXPECT_TRUE(fs::exists(t.outside / "dir/victim2.dat"));
  EXPECT_TRUE(fs::is_symlink(t.root / "link.dat"));
  // One line only: the refused file remains the oldest, but it is not tried again in the same run.
  EXPECT_EQ(
      log.Count(foundation::Sprintf("删除文件[%s]失败:operation not permitted, 加入到忽略队列",
                                     (t.root / "sub/b.dat").string())),
      1);
  EXPECT_EQ(log.Count(foundation::Sprintf("删除早期文件[%s]成功", (t.root / "a.dat").string())),
            1);
}

// The recording in progress is the oldest file: it is deleted with the real call, its bytes
// are not counted as freed (the recorder still holds them), and nothing written after, nor
// anything the recorder still had buffered, is lost.
TEST(DiskCleanup, RealDeleteNextToAnOpenRecorderLosesNothing) {
  TempDir dir;
  const fs::path root = dir.path() / "rec";
  WriteFile(root / "old.dat", 100, 60);
  auto rec = std::dynamic_pointer_cast<PlgRawFile>(runtime::ObjectPtr(*CreatePlgRawFileFunc({})));
  const fs::path live = root / "live.raw";
  ASSERT_TRUE(rec->ReloadConf(Conf(R"({"filename":")" + live.string() + R"("})")));
  rec->ProcessBuffer(testing::Block(std::string(5000, 'a')));  // past the buffer: on disk
  rec->ProcessBuffer(testing::Block("buffered;"));
  // Set after the writes, which would otherwise make this the newest file. At 90 minutes it is
  // older than old.dat at 60, so it is deleted first.
  fs::last_write_time(live, fs::file_time_type::clock::now() - std::chrono::minutes(90));

  CleanOps ops;  // a volume that stays full, with the real delete
  // The reading never changes, so the trigger never clears and cleaning ends only when no file is
  // left to choose.
  ops.disk_usage = [](const std::string&) -> foundation::Result<foundation::DiskStatus> {
    return foundation::DiskStatus{10000, 10000, 0};
  };
  WrittenLines log;
  const CleanResult r = DeletePreFile("clean", root.string(), 1000, 0, ops);
  // Both files count as deleted, but only the 100 bytes of old.dat count as freed.
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.bytes, 100);
  EXPECT_FALSE(fs::exists(root / "old.dat"));

  rec->ProcessBuffer(testing::Block("after;"));
  // Closing comes before reading, so that what the recorder still buffers is in the file.
  rec->CloseCurrentFile();
  std::ifstream in(live, std::ios::binary);
  // The 5000 bytes already on disk went with the deleted file. What was still buffered and what
  // came after are found in a new file at the same path.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "buffered;after;");
  EXPECT_EQ(rec->ErrCnt(), 0);
}

TEST(DiskCleanup, TriggerTable) {
  struct Case {
    const char* name;
    std::int64_t free_trigger;
    double percent;
    int deleted;
  };
  // The volume starts with 9600 of 10000 bytes free (0.96).
  const Case cases[] = {
      {"both off", 0, 0, 0},
      {"free above trigger", 9000, 0, 0},
      {"free below trigger", 9750, 0, 2},
      {"share of 1 is off", 0, 1, 0},
      {"share above free share", 0, 0.975, 2},
      {"share below free share", 0, 0.5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a fresh tree, since the case before may have deleted files.
    Tree t;
    std::vector<std::string> removed;
    EXPECT_EQ(
        DeletePreFile("clean", t.root.string(), c.free_trigger, c.percent, t.Ops(&removed)).count,
        c.deleted);
  }
}

TEST(DiskCleanup, RefusesTheRootFolderAndReportsAnEmptyTree) {
  WrittenLines log;
  std::vector<std::string> removed;
  CleanOps ops;
  ops.disk_usage = [](const std::string&) -> foundation::Result<foundation::DiskStatus> {
    return foundation::DiskStatus{1000, 1000, 0};
  };
  // Only records the path and deletes nothing, so a failed refusal in this test cannot touch the
  // real root folder.
  ops.remove = [&](const std::string& p) -> foundation::Status {
    removed.push_back(p);
    return {};
  };
  // With no free space the trigger holds, so only the root check can stop the cleaning. The second
  // and third spellings also lead to the root, so comparing with "/" alone would not be enough.
  for (const char* root : {"/", "//", "/tmp/.."}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(DeletePreFile("clean", root, 1 << 20, 0, ops).count, 0);
  }
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(log.Contains("不能清理根目录"));

  TempDir empty;
  EXPECT_EQ(DeletePreFile("clean", empty.path().string(), 1 << 20, 0, ops).count, 0);
  EXPECT_EQ(log.Count(foundation::Sprintf("[%s]没有符合条件的文件. ", empty.path().string())), 1);
}

TEST(DiskMonitor, ConfigurationAndOneRun) {
  struct Case {
    const char* conf;
    double percent;
  };
  // A missing percent gives the default 0.02, and a number written as text is accepted. Text that
  // is not a number gives 0, which switches the share trigger off, and not the default.
  const Case cases[] = {
      {R"({})", 0.02},
      {R"({"cleanTrigger":{"percent":0.3}})", 0.3},
      {R"({"cleanTrigger":{"percent":"0.25"}})", 0.25},
      {R"({"cleanTrigger":{"percent":"a quarter"}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    auto m = std::dynamic_pointer_cast<SysDriverMonitor>(runtime::ObjectPtr(*CreateSysDriverMonitorPlugFunc({})));
    ASSERT_TRUE(m->ReloadConf(Conf(c.conf)));
    EXPECT_DOUBLE_EQ(m->PercentTrigger(), c.percent);
  }

  Tree t;
  std::vector<std::string> removed;
  WrittenLines log;
  auto m = std::dynamic_pointer_cast<SysDriverMonitor>(
      runtime::ObjectPtr(*CreateSysDriverMonitorPlugFunc(std::vector<std::any>{std::string("disk1")})));
  m->ConfigCleanOps(t.Ops(&removed));
  // Running without a configured folder still returns true, logs one line and deletes nothing, so
  // the next run starts from 9600 free.
  EXPECT_TRUE(m->doDeletePreFile());
  EXPECT_EQ(log.Count("未配置监控目录"), 1);
  // The free trigger is given as text and must be read as a number. A percent of 0 leaves it as
  // the only trigger, and %q quotes the paths for the JSON.
  ASSERT_TRUE(m->ReloadConf(Conf(foundation::Sprintf(
      R"({"cleanFileDir":%q,"monitorDriver":%q,"cleanTrigger":{"free":"9750","percent":0}})",
      t.root.string(), t.root.string()))));
  EXPECT_EQ(m->FreeTrigger(), 9750);
  EXPECT_TRUE(m->doDeletePreFile());
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(log.Count("清理文件数量:2, 清理空间:200 B"), 1);
  EXPECT_TRUE(log.Contains("清理前, 大小:"));
  EXPECT_TRUE(log.Contains("清理后, 大小:"));

  foundation::SuperValue report = foundation::NewSVObject();
  m->FillReport(report);
  EXPECT_EQ(report.AsString("plugid", ""), "disk1");
  EXPECT_EQ(report.AsInt("monitor-driver-all", 0), 10000);
  // Usage as it stands after cleaning: b.dat and e.dat remain, so 10000 less 200.
  EXPECT_EQ(report.AsInt("monitor-driver-free", 0), 9800);
  EXPECT_EQ(report.AsString("clear-dir", ""), t.root.string());
  EXPECT_GT(report.AsInt("driver-clean-t", 0), 0);
}

}  // namespace
}  // namespace plugin
