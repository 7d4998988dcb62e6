#pragma once
// The lines the process logs while one of these lives, each as its writer formatted it, before
// any logger masks or seals it: for tests of what a writer itself puts in a line. The logger
// before it is put back at its end.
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

namespace test_support {

class WrittenLines {
 public:
  WrittenLines() : before_(runtime::Log()) { runtime::SetLogger(sink_); }
  ~WrittenLines() { runtime::SetLogger(before_); }
  WrittenLines(const WrittenLines&) = delete;
  WrittenLines& operator=(const WrittenLines&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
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

 private:
  struct Sink final : runtime::ILogger {
    void Close() override {}
    void Emit(runtime::LogLevel, std::string_view, runtime::LogForm form, std::string_view format,
              std::span<const foundation::FmtArg> args, const std::source_location&) override {
      std::lock_guard lk(mu);
      lines.push_back(form == runtime::LogForm::kFormat ? foundation::SprintfArgs(format, args)
                                                        : std::string(format));
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<runtime::ILogger> before_;
};

}  // namespace test_support
