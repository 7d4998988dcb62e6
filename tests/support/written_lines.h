#pragma once
// The lines the process logs while one of these lives, each as its writer formatted it, before
// any logger masks or seals it: for tests of what a writer itself puts in a line, and for
// tests that wait for a line another thread writes. The logger before it is put back at its end.
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "runtime/logger.h"
#include "support/eventually.h"

namespace test_support {

class WrittenLines {
 public:
  // One line with the level and type it was written at.
  struct Record {
    runtime::LogLevel level;
    std::string type;
    std::string text;
  };

  WrittenLines() : before_(runtime::Log()) { runtime::SetLogger(sink_); }
  ~WrittenLines() { runtime::SetLogger(before_); }
  WrittenLines(const WrittenLines&) = delete;
  WrittenLines& operator=(const WrittenLines&) = delete;

  std::vector<Record> Records() const {
    std::lock_guard lk(sink_->mu);
    return sink_->records;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (Record& r : Records()) out.push_back(std::move(r.text));
    return out;
  }

  // Only the lines holding `mark`: another test's threads, still ending when this one begins in
  // a shuffled run of one process, may log through the same logger meanwhile.
  std::vector<std::string> LinesWith(std::string_view mark) const {
    std::vector<std::string> out;
    for (std::string& line : Lines()) {
      if (line.find(mark) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }
  bool Contains(std::string_view piece) const { return !LinesWith(piece).empty(); }

  // How many lines are exactly `line`.
  int Count(std::string_view line) const {
    int n = 0;
    for (const std::string& l : Lines()) n += l == line ? 1 : 0;
    return n;
  }
  // Waits until `line` has been written at least n times.
  bool WaitCount(std::string_view line, int n) const {
    return Eventually([&] { return Count(line) >= n; });
  }
  bool Any(const std::function<bool(const std::string&)>& pred) const {
    for (const std::string& l : Lines()) {
      if (pred(l)) return true;
    }
    return false;
  }
  // Every line so far, one a line, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const std::string& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  struct Sink final : runtime::ILogger {
    void Close() override {}
    void Emit(runtime::LogLevel level, std::string_view type, runtime::LogForm form,
              std::string_view format, std::span<const foundation::FmtArg> args,
              const std::source_location&) override {
      std::string text = form == runtime::LogForm::kFormat ? foundation::SprintfArgs(format, args)
                                                           : std::string(format);
      std::lock_guard lk(mu);
      records.push_back({level, std::string(type), std::move(text)});
    }
    std::mutex mu;
    std::vector<Record> records;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<runtime::ILogger> before_;
};

}  // namespace test_support
