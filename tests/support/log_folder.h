#pragma once
// The process logger of a test's life as the application has it: the queued logger writing one
// file per log type into a folder of its own, in the file writer's own line format. Read back
// after Close, so a test sees the bytes a reader of the log files would see.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text.h"
#include "runtime/log_writers.h"
#include "runtime/logger.h"
#include "support/temp_dir.h"

namespace test_support {

class LogFolder {
 public:
  LogFolder() : logger_(runtime::SafeLogger::NewSafeLogger(0, 0)), before_(runtime::Log()) {
    logger_->AddWriter(
        runtime::LoggerTypeFileWriter::NewLoggerTypeFileWriter((path() / "app.log").string()));
    runtime::SetLogger(logger_);
  }
  ~LogFolder() { Close(); }
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;

  // Puts the logger before back, writes what is queued and closes the files.
  void Close() {
    if (closed_) return;
    closed_ = true;
    runtime::SetLogger(before_);
    logger_->Close();
  }
  // Every file under the folder and its bytes, by its path from the folder (closes first).
  std::map<std::string, std::string> Files() {
    Close();
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      out[std::filesystem::relative(e.path(), path()).string()] = s.str();
    }
    return out;
  }
  // All files' bytes one after another.
  std::string All() {
    std::string all;
    for (const auto& [name, bytes] : Files()) all += bytes;
    return all;
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::shared_ptr<runtime::SafeLogger> logger() const { return logger_; }

 private:
  TempDir dir_{"nru-logs"};
  std::shared_ptr<runtime::SafeLogger> logger_;
  std::shared_ptr<runtime::ILogger> before_;
  bool closed_ = false;
};

// What a log file must never hold, told for the first offending line: every record is one
// "[...] ...\r\n" line of valid UTF-8 without a control character (the tab aside), so a line
// is a record and a terminal showing the file is never driven. Empty when the file is sound.
inline std::string LogFileFault(std::string_view file) {
  std::size_t start = 0;
  while (start < file.size()) {
    const std::size_t nl = file.find('\n', start);
    const std::string_view line =
        file.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const std::string head(line.substr(0, 80));
    if (nl == std::string_view::npos) return "a last line without its end: " + head;
    if (!line.starts_with("[")) return "a line that is no record: " + head;
    if (!line.ends_with("\r")) return "a line broken inside: " + head;
    for (std::size_t i = 0; i + 1 < line.size();) {
      std::size_t len = 1;
      const char32_t r = foundation::DecodeRuneAt(line, i, len);
      if (r == 0xFFFD && len == 1) return "a byte that is no UTF-8 in: " + head;
      if ((r < 0x20 && r != '\t') || (r >= 0x7F && r < 0xA0) || r == 0x2028 || r == 0x2029) {
        return "a control character in: " + head;
      }
      i += len;
    }
    start = nl + 1;
  }
  return {};
}

// Texts a peer may send where a name or a first reply is expected, and how a log line shows
// each of them.
struct HostileText {
  std::string name;
  std::string raw;
  std::string shown;
};

inline std::vector<HostileText> HostileTexts() {
  std::string ten_kb_raw;
  std::string ten_kb_shown;
  for (int i = 0; i < 2560; ++i) {
    ten_kb_raw += "\r\nab";
    ten_kb_shown += "\\r\\nab";
  }
  return {
      {"CR LF", "a\r\nb", "a\\r\\nb"},
      {"ESC clearing the screen", "e\x1b[2Jz", "e\\x1b[2Jz"},
      {"NUL", std::string("n\0m", 3), "n\\x00m"},
      {"DEL and the C1 introducer", "d\x7f\xc2\x9bm", "d\\x7f\\u009bm"},
      {"invalid UTF-8", "u\xff\xfe\xc3", "u\\xff\\xfe\\xc3"},
      {"line separator", "l\xe2\x80\xa8s", "l\\u2028s"},
      {"Chinese name", "北京站", "北京站"},
      {"10 KB line", ten_kb_raw, ten_kb_shown},
  };
}

}  // namespace test_support
