#pragma once
// The logging configuration file "log.xml" and the application logger's start and stop.
//
// log.xml: a root element of any name holding <filter enabled="..."> elements, each with
// <type> console|file, <level>, <levelmatch> EQ|LT|(at least), <tag> (no effect) and
// <property name="format|filename|maxsize|cachesize">. Each enabled filter becomes one writer.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"
#include "runtime/log_writers.h"
#include "runtime/logger.h"

namespace runtime {

// Writers made from log.xml without a "format" property use this line.
inline constexpr std::string_view kXmlDefaultFormat = "[%d %t] [%L] %M (%s)\r\n";
// The application logger's console line when there is no log.xml.
inline constexpr std::string_view kAppConsoleFormat = "[%D %T] [%L] %M (%s)\r\n";
// Records that may wait in the application logger's queue.
inline constexpr int kAppLoggerLimit = 1024;

struct xmlProperty {
  std::string Name;
  std::string Value;  // as written; trimmed of blanks, CR and LF where used
};

// "50M" 50·1024², "50k" 50·1024, "2G"; any other text is read whole as a decimal number;
// a text that is not a whole number ("1.5M", "10KB") gives 0 and an error.
[[nodiscard]] foundation::Result<std::int64_t> strToNumSuffix(std::string_view text, int base);

// Reads the properties of a console / file filter of `path`; with `build` makes the writer.
// `second` tells whether the properties were usable (a file filter needs a file name).
// Problems are written to standard error.
std::pair<std::shared_ptr<LoggerConsoleWriter>, bool> xmlToConsoleLogWriter(
    std::string_view path, std::span<const xmlProperty> props, bool build);
std::pair<std::shared_ptr<LoggerTypeFileWriter>, bool> xmlToFileLogWriter(
    std::string_view path, std::span<const xmlProperty> props, bool build);

// Adds one writer per usable filter of the file to the logger, in file order. A file that can
// not be opened, read or parsed adds nothing and gives the error.
[[nodiscard]] foundation::Status SafeLoggerLoadXmlConfiguration(SafeLogger& logger,
                                                                std::string_view path);

// Makes the application logger (limit 1024), installs it as Log() and configures it from
// "<program folder>/log.xml", else "log.xml" in the working folder, else one console writer
// with kAppConsoleFormat. A log.xml that cannot be loaded is reported on standard error and
// the console writer is used instead.
std::shared_ptr<SafeLogger> CreateAppLogger();
// The same with the two folders given ("" for the working folder).
std::shared_ptr<SafeLogger> CreateAppLoggerAt(std::string_view program_dir,
                                              std::string_view working_dir);

// Program start: sets the debug switch from the build's debug text and makes the application
// logger, kept for DeferProj. Call once, before anything else logs.
void StartProjWithoutFataLog();
// Program end, on every way out after the start: ends the fatal-error file, then closes the
// kept logger so its writers write out what is queued and close their files.
void DeferProj();

}  // namespace runtime
