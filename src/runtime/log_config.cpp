/*
 * Sets up a program's logging from an XML configuration file and shuts it down again at the end.
 * At start a queue-backed logger is made and installed, a log.xml is looked for in the program's
 * folder and then in the working directory, and each enabled filter in it becomes a file or
 * console writer with its own level rule. Without a usable configuration a single console writer
 * takes their place. The start function keeps a shared pointer to the logger behind a mutex, and
 * the closing function reads it from there, so the closing call has something to close only after
 * the start call. Problems met while the configuration is read go straight to standard error,
 * since the logger may have no writer yet.
 */
#include "runtime/log_config.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <vector>

#include "foundation/child_process.h"
#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "runtime/fault.h"

// The build's debug text: a decimal number for the debug switch; other texts count as 1.
#ifndef NRU_BUILD_DEBUG
#define NRU_BUILD_DEBUG "1"
#endif

namespace runtime {

namespace {

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Blanks, CR and LF at both ends; a tab is part of the value.
std::string_view TrimProperty(std::string_view s) {
  constexpr std::string_view kCut = " \r\n";
  const std::size_t b = s.find_first_not_of(kCut);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kCut) - b + 1);
}

// Reads a decimal integer that must fill the whole text: "12x" and "" give nothing. The leading
// plus is cut off first because from_chars does not accept one, so "+7" gives 7. A value outside
// the int64 range gives nothing too.
std::optional<std::int64_t> WholeNumber(std::string_view s) {
  std::int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The error_code overload makes a failing lookup, such as an unreadable folder, count as "not
// there" instead of throwing. A directory of that name does not count either.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

struct KeptLogger {
  std::mutex mu;
  std::shared_ptr<SafeLogger> logger;
};
// A function-local static is built on first use, and that is thread-safe, so the holder does not
// depend on the initialization order of other globals.
KeptLogger& Kept() {
  static KeptLogger kept;
  return kept;
}

}  // namespace

// Reads a number with an optional K, M or G suffix in either case, each step multiplying by base
// once more. With base 1024, "10M" gives mul 1048576 and digits "10", so 10485760. A lone letter
// is too short to carry a suffix and fails as a number.
foundation::Result<std::int64_t> strToNumSuffix(std::string_view text, int base) {
  std::int64_t mul = 1;
  std::string_view digits = text;
  if (text.size() >= 2) {
    switch (text.back()) {
      case 'K':
      case 'k':
        mul = base;
        break;
      case 'M':
      case 'm':
        mul = std::int64_t{base} * base;
        break;
      case 'G':
      case 'g':
        mul = std::int64_t{base} * base * base;
        break;
      default:
        break;
    }
    if (mul != 1) digits.remove_suffix(1);
  }
  const auto v = WholeNumber(digits);
  if (!v) {
    return foundation::Fail(
        foundation::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", digits));
  }
  return *v * mul;
}

// With build false the properties are only checked and no writer is made, so a null writer with
// true means "valid". The second value is true on every path here, as an unknown property only
// warns. When a property is repeated, the last one wins.
std::pair<std::shared_ptr<LoggerConsoleWriter>, bool> xmlToConsoleLogWriter(
    std::string_view path, std::span<const xmlProperty> props, bool build) {
  std::string format(kXmlDefaultFormat);
  for (const xmlProperty& p : props) {
    if (p.Name == "format") {
      // Trimming takes away any line end the XML text had, so exactly one is put back; without it
      // records would run together.
      format = std::string(TrimProperty(p.Value)) + "\r\n";
    } else {
      WriteStderr(foundation::Sprintf(
          "LoadConfiguration: Warning: Unknown property \"%s\" for console filter in %s\n", p.Name,
          path));
    }
  }
  if (!build) return {nullptr, true};
  auto w = LoggerConsoleWriter::NewLoggerConsoleWriter();
  w->SetMsgFormat(format);
  return {w, true};
}

// Works like the console version, but can fail: a file name that is absent or blank after trimming
// gives false, even when build is false. Sizes use 1024 steps, so "2K" is 2048, and a text that is
// not a number becomes 0 instead of failing the filter.
std::pair<std::shared_ptr<LoggerTypeFileWriter>, bool> xmlToFileLogWriter(
    std::string_view path, std::span<const xmlProperty> props, bool build) {
  std::string file;
  std::string format(kXmlDefaultFormat);
  std::int64_t maxsize = 0;
  std::int64_t cachesize = 0;
  for (const xmlProperty& p : props) {
    const std::string_view v = TrimProperty(p.Value);
    if (p.Name == "filename") {
      file = v;
    } else if (p.Name == "format") {
      format = std::string(v) + "\r\n";
    } else if (p.Name == "maxsize") {
      maxsize = strToNumSuffix(v, 1024).value_or(0);
    } else if (p.Name == "cachesize") {
      cachesize = strToNumSuffix(v, 1024).value_or(0);
    } else {
      WriteStderr(foundation::Sprintf(
          "LoadConfiguration: Warning: Unknown property \"%s\" for file filter in %s\n", p.Name,
          path));
    }
  }
  if (file.empty()) {
    WriteStderr(foundation::Sprintf(
        "LoadConfiguration: Error: Required property \"%s\" for file filter missing in %s\n",
        "filename", path));
    return {nullptr, false};
  }
  if (!build) return {nullptr, true};
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(file);
  w->SetMsgFormat(format).ConfigMaxFileSize(maxsize).ConfigFileCacheSize(cachesize);
  return {w, true};
}

// The returned status speaks only of opening, reading and parsing the file. Trouble in a single
// filter is written to standard error and the loop goes on, so the result is still success. No
// writer is added before the whole document has parsed, which lets a caller that gets a failure
// add its own fallback without doubling output.
foundation::Status SafeLoggerLoadXmlConfiguration(SafeLogger& logger, std::string_view path) {
  const std::string p(path);
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    const std::string cause = foundation::Sprintf("open %s: %s", p, std::strerror(errno));
    return foundation::Fail(foundation::Sprintf(
        "LoadConfiguration: Error: Could not open %q for reading: %s\n", p, cause));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    const std::string cause = foundation::Sprintf("read %s: %s", p, std::strerror(errno));
    return foundation::Fail(
        foundation::Sprintf("LoadConfiguration: Error: Could not read %q: %s\n", p, cause));
  }
  const std::string text = content.str();
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
  const pugi::xml_node root = doc.document_element();
  // A document without a root element, such as an empty file, is refused here as well.
  if (!parsed || !root) {
    const std::string cause = parsed
                                  ? std::string("no root element")
                                  : foundation::Sprintf("%s at offset %d", parsed.description(),
                                                        static_cast<std::int64_t>(parsed.offset));
    return foundation::Fail(foundation::Sprintf(
        "LoadConfiguration: Error: Could not parse XML configuration in %q: %s\n", p, cause));
  }

  for (const pugi::xml_node filter : root.children("filter")) {
    // Only the exact text "false" switches a filter off; a missing attribute reads as an empty
    // string and leaves it on.
    if (std::string_view(filter.attribute("enabled").value()) == "false") continue;
    const std::string_view match = filter.child("levelmatch").text().get();
    // Any other text, or a missing levelmatch element, selects the at-least rule.
    const LogOp op = match == "EQ" ? kLogOpEqual : match == "LT" ? kLogOpAtMost : kLogOpAtLeast;
    const std::string_view word = filter.child("level").text().get();
    const LogLevel level = LogLvlStr2Lvl(word);
    // LogLvlStr2Lvl giving the info level for a word other than "INFO" is taken as an unknown
    // word. The filter is reported but still used, at info level.
    if (level == kLevelInfo && word != "INFO") {
      WriteStderr(foundation::Sprintf(
          "LoadConfiguration: Error: Required child <%s> for filter has unknown value in %s: %s\n",
          "level", p, word));
    }
    std::vector<xmlProperty> props;
    for (const pugi::xml_node prop : filter.children("property")) {
      props.push_back({prop.attribute("name").value(), prop.text().get()});
    }
    const std::string_view type = filter.child("type").text().get();
    if (type == "file") {
      auto [w, ok] = xmlToFileLogWriter(p, props, true);
      if (w) {
        // The level rule is set before the writer joins the logger, which is already installed
        // when called from CreateAppLoggerAt, so no record reaches the writer unfiltered.
        w->SetLvlFilter(level, op);
        logger.AddWriter(w);
      }
    } else if (type == "console") {
      auto [w, ok] = xmlToConsoleLogWriter(p, props, true);
      if (w) {
        w->SetLvlFilter(level, op);
        logger.AddWriter(w);
      }
    } else {
      WriteStderr(foundation::Sprintf(
          "LoadConfiguration: Error: Could not load XML configuration in %s: unknown filter type "
          "\"%s\"\n",
          p, type));
    }
  }
  return {};
}

// The program's folder wins over the working directory, and an empty program_dir skips the first
// lookup. An empty working_dir gives the relative name "log.xml", which resolves against the
// process's current directory.
std::shared_ptr<SafeLogger> CreateAppLoggerAt(std::string_view program_dir,
                                              std::string_view working_dir) {
  auto logger = SafeLogger::NewSafeLogger(kAppLoggerLimit);
  std::string xml;
  if (!program_dir.empty()) {
    const std::string candidate = (std::filesystem::path(program_dir) / "log.xml").string();
    if (FileExists(candidate)) xml = candidate;
  }
  if (xml.empty()) {
    const std::string candidate = working_dir.empty()
                                      ? std::string("log.xml")
                                      : (std::filesystem::path(working_dir) / "log.xml").string();
    if (FileExists(candidate)) xml = candidate;
  }
  // Installed before the writers are added, so records logged meanwhile wait in its queue.
  SetLogger(logger);
  if (!xml.empty()) {
    auto st = SafeLoggerLoadXmlConfiguration(*logger, xml);
    if (st) return logger;
    // A broken log.xml must not leave the program without any log output.
    WriteStderr(st.error().text);
  }
  auto console = LoggerConsoleWriter::NewLoggerConsoleWriter();
  console->SetMsgFormat(kAppConsoleFormat);
  logger->AddWriter(console);
  return logger;
}

std::shared_ptr<SafeLogger> CreateAppLogger() { return CreateAppLoggerAt(foundation::ProgramFolder(), ""); }

void StartProjWithoutFataLog() {
  // A write past the file-size limit then fails with EFBIG, which every writer counts and
  // tells, instead of the signal ending the process with its buffered output lost; the same for
  // a pipe or FIFO whose reader went away (an output named ">(gzip ...)", a writer's FIFO):
  // EPIPE, told by the writer, not the end of the process without a word. Programs started from
  // here get the defaults back (foundation/child_process, analysis/program_runner).
  for (const int signal : foundation::kIgnoredByTheHostOnly) std::signal(signal, SIG_IGN);
  // A build text of "0" gives 0, while one that is no whole number, such as "on", gives 1.
  SetDebugMode(WholeNumber(NRU_BUILD_DEBUG).value_or(1));
  auto logger = CreateAppLogger();
  KeptLogger& kept = Kept();
  std::lock_guard lk(kept.mu);
  kept.logger = std::move(logger);
}

// May be called without a preceding start: the kept pointer is then null and no logger is closed.
void DeferProj() {
  DeferFatalRec();
  std::shared_ptr<SafeLogger> logger;
  {
    KeptLogger& kept = Kept();
    std::lock_guard lk(kept.mu);
    // The pointer is copied under the lock and closed outside it, so the mutex is not held while
    // Close runs, and the copy keeps the logger alive until then.
    logger = kept.logger;
  }
  if (logger) logger->Close();
}

}  // namespace runtime
