#pragma once
// The two log file plug-ins that a program's plug-in list loads first:
// - PlugFatalFile ("core.fatal.log") chooses the fatal-error file, into which the process's
//   standard error goes while it is open. One per process: the first one configured stays in
//   charge for the whole run.
// - PlugLocalFileLogger ("core.sflogger.filelogger") owns one per-type file writer attached to
//   the application logger, with its own line format, level filter and size limit.
// "$approot$" and the other file-name fields, and the time fields ("#yyyy#"...), are filled
// when a configuration names the file.
//
// Threading: configuration and release come from the loader's (or control service's) task;
// the fatal-file state is process-wide and locked.
#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "runtime/log_writers.h"
#include "runtime/logger.h"
#include "runtime/registry.h"

namespace plugin {

// "50M" 52428800, "2k" 2048, "0x100" 256, "1048576"; 0 (no limit) for what does not read.
std::int64_t LogMaxFileSizeFromText(std::string_view text);

class PlugFatalFile : public runtime::Object,
                      public foundation::IReloadConf,
                      public runtime::IObjectNotify {
 public:
  static constexpr std::string_view kTypeKey = "core.fatal.log";

  explicit PlugFatalFile(std::string id = {}) : plug_id_(std::move(id)) {}

  // "filename" (default "NONE": nothing changes; "": closes the file); a second plug-in of
  // the process fails with "PlugFatalFile插件只能创建一个".
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 1: closes the fatal-error file; others nothing.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                              const std::any& conf) override;
  const std::string& PlugId() const { return plug_id_; }

  // The fatal-error file name in use ("" when none).
  static std::string CurrentFileName();

 private:
  std::string plug_id_;
};

class PlugLocalFileLogger : public runtime::Object,
                            public foundation::IReloadConf,
                            public runtime::IObjectNotify {
 public:
  static constexpr std::string_view kTypeKey = "core.sflogger.filelogger";

  // "filename" (not empty: a new name makes a new writer), "format", "loglvl" with
  // "loglvlOp", "maxfilesize". Fails only when the application logger is not queued.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 1: detaches and closes the writer; others nothing.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                              const std::any& conf) override;

  std::string FileName() const;
  std::shared_ptr<runtime::LoggerTypeFileWriter> Writer() const;

 private:
  void DropWriter();

  mutable std::mutex mu_;
  std::string file_name_;
  std::shared_ptr<runtime::LoggerTypeFileWriter> logger_w_;
  std::weak_ptr<runtime::SafeLogger> attached_to_;
};

foundation::Result<runtime::ObjectOwner> CreatePlugFatalFileFunc(runtime::CreateArgs args);
foundation::Result<runtime::ObjectOwner> CreateLoggerFilePlugFunc(runtime::CreateArgs args);

}  // namespace plugin
