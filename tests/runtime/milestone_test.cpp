// The runtime road end to end: two plug-in types registered by key, a plug-in list with
// placeholders filled from the application variables and parsed, the objects made and
// configured through their holders, per-type log files, a file read in 1024-byte blocks on the
// shared worker pool and appended to an output file, and the logs flushed and closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/super_value.h"
#include "runtime/app_vars.h"
#include "runtime/log_writers.h"
#include "runtime/logger.h"
#include "runtime/registry.h"
#include "runtime/workers.h"
#include "support/temp_dir.h"

namespace runtime {
namespace {

namespace fs = std::filesystem;

// Both keys must equal the "type" texts in the plug-in list of the test, since the holder finds
// the creator by that text.
constexpr std::string_view kReaderKey = "test.milestone.reader";
constexpr std::string_view kSinkKey = "test.milestone.sink";

// The pointer form of any_cast gives null for another type instead of throwing, so missing
// arguments or a first argument that is not a string give an empty id.
std::string PluginId(CreateArgs args) {
  if (args.empty()) return {};
  const auto* id = std::any_cast<std::string>(&args[0]);
  return id ? *id : std::string();
}

// A conf of another type than SuperValue becomes an empty value, so the caller must wrap exactly a
// SuperValue in the std::any.
foundation::SuperValue ConfOf(const std::any& conf) {
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  return sv ? *sv : foundation::SuperValue();
}

// Appends every block it is given to its output file; logs each under its own id.
class StubSink : public Object, public IConfigSet {
 public:
  explicit StubSink(std::string id) : id_(std::move(id)) {}
  foundation::Status SetConfig(const std::any& conf) override {
    // Set without mu_: the test configures both plug-ins before it posts the read that leads to
    // OnData.
    outfile_ = ConfOf(conf).AsString("outfile", "");
    Log()->InfoTypef(id_, "output %s", outfile_);
    return {};
  }
  // Runs on the pool thread that reads the source. The lock covers just sizes_, which the test
  // thread also reads through Sizes(); the append and the log call stay outside it.
  void OnData(std::vector<std::uint8_t> block) {
    const auto r = foundation::AppendFile(outfile_, block);
    Log()->DebugTypef(id_, "block %d bytes, written %d", block.size(), r.n);
    std::lock_guard lk(mu_);
    sizes_.push_back(block.size());
  }
  // Hands out a copy, so the caller can walk the sizes without holding the lock.
  std::vector<std::size_t> Sizes() {
    std::lock_guard lk(mu_);
    return sizes_;
  }

 private:
  std::string id_;
  std::string outfile_;
  std::mutex mu_;
  std::vector<std::size_t> sizes_;
};

// Reads its source file on the shared pool and hands each block to the sink named "output".
class StubReader : public Object, public IConfigSet {
 public:
  explicit StubReader(std::string id) : id_(std::move(id)) {}
  foundation::Status SetConfig(const std::any& conf) override {
    const foundation::SuperValue sv = ConfOf(conf);
    srcfile_ = sv.AsString("srcfile", "");
    output_ = sv.AsString("output", "");
    Log()->InfoTypef(id_, "source %s -> %s", srcfile_, output_);
    return {};
  }
  // Posts the read under the reader's id; `done` gets the bytes read.
  foundation::Status Start(const ObjPojoGroup& group, std::function<void(std::int64_t)> done) {
    // The task keeps this and a reference to group, so the reader and the group must both stay
    // alive until done has been called.
    return DefaultWorkers().PostTaskFunc(id_, [this, &group, done = std::move(done)] {
      // The sink is looked up when the task runs, not in SetConfig: the list loads the reader
      // first, when no holder with the sink's id exists yet.
      const ObjPojoPtr holder = FindObjPojoByGroup(group, output_);
      // A raw pointer, good as long as the holder keeps this object, so the sink must not be
      // reloaded or released during the read. It is null if the id is unknown or names another
      // type.
      auto* sink = holder ? dynamic_cast<StubSink*>(holder->GetObject().get()) : nullptr;
      const auto r = foundation::ReadFileBlockBufOffset(
          srcfile_, 0,
          [sink](std::vector<std::uint8_t>&& block) {
            // Without a sink the block is turned down with false instead of being sent through a
            // null pointer.
            if (sink == nullptr) return false;
            sink->OnData(std::move(block));
            return true;
          },
          [] { return std::vector<std::uint8_t>(1024); });
      // Both records are logged before done lets the test thread go on to close the logger; logged
      // later, they could miss the files that the test checks.
      Log()->InfoTypef(id_, "read %d bytes", r.n);
      // Logged under the type "STATE" instead of the reader's id, so it lands in app-STATE.log and
      // not in app-reader.log.
      Log()->InfoTypef("STATE", "%s done", id_);
      done(r.n);
    });
  }

 private:
  std::string id_;
  std::string srcfile_;
  std::string output_;
};

// Runs during static initialization. Each result has its own variable, so the sink is registered
// even if the reader's key is refused; the test asserts that both went in.
const bool kRegistered = [] {
  const bool reader = RegisterCreate(kReaderKey, t_createfun([](CreateArgs args) {
                                       return foundation::Result<ObjectOwner>(
                                           runtime::MakeOwner<StubReader>(PluginId(args)));
                                     }))
                          .has_value();
  const bool sink = RegisterCreate(kSinkKey, t_createfun([](CreateArgs args) {
                                     return foundation::Result<ObjectOwner>(
                                         runtime::MakeOwner<StubSink>(PluginId(args)));
                                   }))
                        .has_value();
  return reader && sink;
}();

// Binary mode keeps the bytes as they are for the comparison with the source. A file that cannot
// be opened gives an empty string, which then fails the caller's checks.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A newline at the end of the text adds no empty last line, so the size equals the number of log
// records.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(MilestoneTest, PluginListToPerTypeLogsAndOutputFile) {
  ASSERT_TRUE(kRegistered);
  const test_support::TempDir tmp("nru_milestone");
  const fs::path dir = tmp.path();
  const std::string src = (dir / "raw.bin").string();
  const std::string out = (dir / "out" / "copy.bin").string();
  std::string data;
  // 10573 bytes make ten full blocks and a last one of 333. Each byte differs by 128 (modulo 256)
  // from the one 1024 places on, so neighbouring blocks written in the wrong order would show.
  for (int i = 0; i < 10 * 1024 + 333; ++i) data.push_back(static_cast<char>((i * 7919) >> 3));
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // reader opens it.
  std::ofstream(src, std::ios::binary) << data;
  fs::create_directories(dir / "out");

  // The application logger with one file per log type.
  const auto before = Log();
  auto logger = SafeLogger::NewSafeLogger(1024);
  auto files = LoggerTypeFileWriter::NewLoggerTypeFileWriter((dir / "log/app.log").string());
  // The checks below compare the level and the message and stop at " (", leaving the text in the
  // parentheses open.
  files->SetMsgFormat("[%L] %M (%s)\n");
  logger->AddWriter(files);
  // Must come before the holders are loaded, because each SetConfig already logs a line that is
  // checked below.
  SetLogger(logger);

  RegisterFactoryVar("milestone.srcfile", src);
  RegisterFactoryVar("milestone.outfile", out);
  const std::string list = ReplacePlaceholder(
      R"([{"id":"reader","type":"test.milestone.reader",)"
      R"("conf":{"srcfile":"$$milestone.srcfile$$","output":"sink"}},)"
      R"({"id":"sink","type":"test.milestone.sink","conf":{"outfile":"$$milestone.outfile$$"}}])",
      "$$", "$$");
  // The list now holds the paths themselves, so the variables are no longer needed.
  UnRegisterFactoryVar("milestone.srcfile");
  UnRegisterFactoryVar("milestone.outfile");
  auto parsed = foundation::NewSVFromBuf(list);
  ASSERT_TRUE(parsed.has_value()) << list;
  ASSERT_EQ(parsed->Count(), 2);

  ObjPojoGroup group;
  for (std::int64_t i = 0; i < parsed->Count(); ++i) {
    const foundation::SuperValue entry = parsed->ValueByIndex(i);
    const std::string id = entry.AsString("id", "");
    auto [holder, existed] = CheckGetObjPojoByGroup(group, id);
    // Ids in the list must be unique; a repeated one would find the earlier holder here.
    ASSERT_FALSE(existed);
    const auto st = holder->ReloadConf(entry.AsString("type", ""),
                                       std::any(entry.ValueByName("conf")));
    ASSERT_TRUE(st.has_value()) << id << ": " << st.error().text;
  }
  // Logged without a type, so it goes to app.log itself.
  Log()->Infof("loaded %d", parsed->Count());

  auto* reader = dynamic_cast<StubReader*>(FindObjPojoByGroup(group, "reader")->GetObject().get());
  auto* sink = dynamic_cast<StubSink*>(FindObjPojoByGroup(group, "sink")->GetObject().get());
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(sink, nullptr);

  std::promise<std::int64_t> done;
  ASSERT_TRUE(reader->Start(group, [&done](std::int64_t n) { done.set_value(n); }).has_value());
  // Taking the future after Start loses nothing: a value set earlier waits in the shared state.
  auto finished = done.get_future();
  // The limit turns a lost task into a failed test instead of a hang.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(finished.get(), static_cast<std::int64_t>(data.size()));

  // Put back first, so that later Log() calls do not reach the logger being closed.
  SetLogger(before);
  logger->Close();  // every queued record written, every file flushed and closed

  EXPECT_EQ(ReadAll(out), data);
  const std::vector<std::size_t> sizes = sink->Sizes();
  ASSERT_EQ(sizes.size(), 11u);
  // The bound i + 1 leaves out the last block, which is the short one.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 1024u);
  EXPECT_EQ(sizes.back(), 333u);

  const auto sink_log = Lines(ReadAll(dir / "log/app-sink.log"));
  // One line from SetConfig and one for each of the 11 blocks.
  ASSERT_EQ(sink_log.size(), 12u);
  // rfind with position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(sink_log[0].rfind("[INFO] output " + out + " (", 0), 0u) << sink_log[0];
  for (std::size_t i = 1; i < 11; ++i) {
    EXPECT_EQ(sink_log[i].rfind("[DEBG] block 1024 bytes, written 1024 (", 0), 0u) << sink_log[i];
  }
  EXPECT_EQ(sink_log[11].rfind("[DEBG] block 333 bytes, written 333 (", 0), 0u);
  const auto reader_log = Lines(ReadAll(dir / "log/app-reader.log"));
  ASSERT_EQ(reader_log.size(), 2u);
  EXPECT_EQ(reader_log[0].rfind("[INFO] source " + src + " -> sink (", 0), 0u) << reader_log[0];
  EXPECT_EQ(reader_log[1].rfind("[INFO] read 10573 bytes (", 0), 0u) << reader_log[1];
  const auto untyped = Lines(ReadAll(dir / "log/app.log"));
  ASSERT_EQ(untyped.size(), 1u);
  EXPECT_EQ(untyped[0].rfind("[INFO] loaded 2 (", 0), 0u) << untyped[0];
  const auto state = Lines(ReadAll(dir / "log/app-STATE.log"));
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].rfind("[INFO] reader done (", 0), 0u) << state[0];
}

}  // namespace
}  // namespace runtime
