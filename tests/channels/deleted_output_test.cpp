// Every long-lived file writer of the system, side by side: a file deleted from under its
// writer (a disk clean-up, an operator) must not swallow what is written after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "channels/comm_factory.h"
#include "channels/comm_file.h"
#include "foundation/super_value.h"
#include "plugin/plg_raw_file.h"
#include "runtime/log_writers.h"
#include "support/temp_dir.h"

namespace channels {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One writer under test: write a line (done when the call returns; false when the writer said
// it failed), close, and its file.
struct WriterUnderTest {
  std::function<bool(const std::string&)> write;
  std::function<void()> close;
  fs::path file;
};

WriterUnderTest Recorder(const fs::path& dir) {
  auto obj = plugin::CreatePlgRawFileFunc({});
  auto rec = std::dynamic_pointer_cast<plugin::PlgRawFile>(runtime::ObjectPtr(*obj));
  const fs::path file = dir / "rec.raw";
  EXPECT_TRUE(
      rec->ReloadConf(*foundation::NewSVFromBuf(R"({"filename":")" + file.string() + R"("})")));
  return {
      [rec](const std::string& s) {
        const std::int64_t errs = rec->ErrCnt();
        rec->ProcessBuffer(std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end()));
        return rec->ErrCnt() == errs;
      },
      [rec] { rec->CloseCurrentFile(); }, file};
}

WriterUnderTest FileChannel(const fs::path& dir) {
  const fs::path file = dir / "chan.raw";
  auto made = CreateCommFromCmdLine("filew://1/" + file.string());
  EXPECT_TRUE(made.has_value());
  auto w = std::dynamic_pointer_cast<CommRawFileWriter>(runtime::ObjectPtr(*made));
  w->Start();
  return {[w](const std::string& s) {
            return w->Send(Bytes(s), static_cast<int>(s.size())) == static_cast<int>(s.size());
          },
          [w] { w->Stop(); }, file};
}

WriterUnderTest LogWriter(const fs::path& dir) {
  auto w = runtime::LoggerTypeFileWriter::NewLoggerTypeFileWriter((dir / "app.log").string());
  w->SetMsgFormat("%M");
  return {[w](const std::string& s) {
            auto rec = std::make_shared<runtime::LogRecord>();
            rec->Created = foundation::Now();
            rec->Msg = s;
            w->LogWrite(rec);
            // A type's lines are written in order on its own group: a task behind the line
            // runs once the line is in the file.
            std::promise<void> done;
            if (!w->TaskWorker().PostTaskFunc(std::string(), [&] { done.set_value(); })) {
              return false;
            }
            done.get_future().wait();
            return true;
          },
          [w] { w->Close(); }, dir / "app.log"};
}

TEST(DeletedOutputFile, EveryWriterOpensTheNameAgain) {
  struct Case {
    const char* name;
    WriterUnderTest (*make)(const fs::path&);
    const char* want;  // the buffered writers still held the first line: it is not lost
  };
  const Case cases[] = {{"raw recorder", Recorder, "first;second;"},
                        {"filew channel", FileChannel, "first;second;"},
                        {"log writer", LogWriter, "second;"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp{"deleted_output"};
    WriterUnderTest w = c.make(tmp.path());
    EXPECT_TRUE(w.write("first;"));
    ASSERT_TRUE(fs::exists(w.file));
    ASSERT_TRUE(fs::remove(w.file));
    EXPECT_TRUE(w.write("second;"));
    w.close();
    EXPECT_TRUE(fs::exists(w.file));
    EXPECT_EQ(ReadAll(w.file), c.want);
  }
}

// A link placed at a writer's output name (by whoever may write in its folder) is not followed:
// nothing is created or appended where it leads.
TEST(OutputFileLink, RecorderAndFileChannelDoNotFollowIt) {
  struct Case {
    const char* name;
    // Writes the text to the writer whose output name is the given file, then closes it.
    std::function<void(const fs::path&, const std::string&)> write;
  };
  const Case cases[] = {
      {"raw recorder",
       [](const fs::path& file, const std::string& s) {
         auto rec =
             std::dynamic_pointer_cast<plugin::PlgRawFile>(runtime::ObjectPtr(*plugin::CreatePlgRawFileFunc({})));
         ASSERT_TRUE(rec->ReloadConf(
             *foundation::NewSVFromBuf(R"({"filename":")" + file.string() + R"("})")));
         rec->ProcessBuffer(std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end()));
         rec->CloseCurrentFile();
         EXPECT_GT(rec->ErrCnt(), 0);
       }},
      {"filew channel",
       [](const fs::path& file, const std::string& s) {
         auto made = CreateCommFromCmdLine("filew://1/" + file.string());
         ASSERT_TRUE(made.has_value());
         auto w = std::dynamic_pointer_cast<CommRawFileWriter>(runtime::ObjectPtr(*made));
         w->Start();
         (void)w->Send(Bytes(s), static_cast<int>(s.size()));  // buffered: refused at its write
         w->Stop();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp{"output_link"};
    const fs::path kept = tmp.path() / "kept.txt";
    std::ofstream(kept) << "kept;";
    fs::create_directories(tmp.path() / "out");
    fs::create_symlink(kept, tmp.path() / "out" / "data.raw");
    fs::create_symlink(tmp.path() / "made.txt", tmp.path() / "out" / "new.raw");
    c.write(tmp.path() / "out" / "data.raw", "written;");
    c.write(tmp.path() / "out" / "new.raw", "written;");
    EXPECT_EQ(ReadAll(kept), "kept;");
    EXPECT_FALSE(fs::exists(tmp.path() / "made.txt"));
  }
}

// What may be put at the name between two writes (a FIFO, a link to a file elsewhere, a
// folder) is neither waited on nor written through: the write after fails or is held, the
// link's target stays as it was, and once the name is free again the writer goes on there.
TEST(DeletedOutputFile, NoWriterWaitsOnOrWritesThroughWhatReplacedItsName) {
  struct Obstacle {
    const char* name;
    void (*put)(const fs::path& at, const fs::path& elsewhere);
  };
  const Obstacle obstacles[] = {
      {"fifo",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link",
       [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); }},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
  };
  struct Case {
    const char* name;
    WriterUnderTest (*make)(const fs::path&);
    const char* want;  // what the buffered writers still held comes first
  };
  const Case cases[] = {{"raw recorder", Recorder, "first;third;"},
                        {"filew channel", FileChannel, "first;third;"},
                        {"log writer", LogWriter, "third;"}};
  for (const auto& o : obstacles) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / " + o.name);
      test_support::TempDir tmp{"replaced_output"};
      const fs::path out = tmp.path() / "out";
      fs::create_directory(out);
      const fs::path elsewhere = tmp.path() / "elsewhere.txt";
      { std::ofstream(elsewhere) << "keep"; }
      WriterUnderTest w = c.make(out);
      EXPECT_TRUE(w.write("first;"));
      ASSERT_TRUE(fs::remove(w.file));
      o.put(w.file, elsewhere);
      auto second = std::async(std::launch::async, [&] { w.write("second;"); });
      if (second.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Held in the open of the FIFO: a reader lets it go, so the test ends with the fault.
        const int r = ::open(w.file.c_str(), O_RDONLY | O_NONBLOCK);
        second.wait();
        if (r >= 0) ::close(r);
        ADD_FAILURE() << "the write waited on what was put at its name";
      }
      EXPECT_EQ(ReadAll(elsewhere), "keep");
      fs::remove_all(w.file);
      EXPECT_TRUE(w.write("third;"));
      w.close();
      EXPECT_EQ(ReadAll(w.file), c.want);
    }
  }
}

}  // namespace
}  // namespace channels
