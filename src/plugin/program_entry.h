#pragma once
// The program entry: turns a command line into one conversion run. It starts the runtime
// services, reads "-srcfile", "-obsfile" and "-interval", stores them as application
// variables, fills the built-in plug-in list with them and loads it, then lets the raw file
// reader "UZRAWFile" read and waits until it reports the end of the file.
//
// Exit codes: 0 for a finished run, "ver" or a help request ("-h", "-help", "--help", also
// alone); 2 for an option the parser rejects, a missing "-srcfile" or "-obsfile", or an output
// that is the source file; 1 when the list does not load, the reader is missing, or the source
// file could not be read (or a fault stopped the reading).
//
// Runs on the caller's task; the reading runs on DefaultWorkers meanwhile. Uses the process-wide
// plug-in group, application variables and logger, so one run at a time per process.
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "plugin/plug_loader.h"

namespace plugin {

// The build's time stamp, printed by "ver" and given by "$buildtime$".
inline constexpr std::string_view kProgramBuildTime = "20211126180730";
inline constexpr std::string_view kProgramVersion = "1.0";
// The id under which the built-in list creates the raw file reader.
inline constexpr std::string_view kRawFileReaderId = "UZRAWFile";

// The built-in plug-in list: fatal-error file, application log file, raw file reader and
// converter, with "$$srcfile$$", "$$obs-file-fmt$$" and "$$obs-interval$$" to be filled.
std::string_view BuiltinPluginList();

// Fills the list's "$$name$$" fields from the application variables (each value once, escaped as
// JSON string content, never searched again), loads it, and writes "加载插件 <n>" or
// "加载插件异常: <error>" to out.
ListLoadResult startPlugs(std::string_view list_text, std::ostream& out);

struct ProgramStreams {
  std::ostream& out;
  std::ostream& err;
};

// One run. args: the whole argument list, program path first. list_text: the plug-in list to
// load (the built-in one in the program).
int RunProgramEntry(std::span<const std::string> args, std::string_view list_text,
                    const ProgramStreams& streams);

}  // namespace plugin
