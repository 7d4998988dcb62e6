// The converter program: one run of the program entry over the built-in plug-in list, then one
// line on what the conversion did.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/gnss_package.h"
#include "foundation/child_process.h"
#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "gnss/plg_gnss_quorvane.h"
#include "plugin/plug_loader.h"
#include "plugin/program_entry.h"
#include "runtime/app_vars.h"
#include "runtime/registry.h"

// The converter's plug-in list is built in and starts no command: no command starter is made
// at its start.
extern const bool foundation::kProgramStartsCommands = false;

namespace {

// The id under which the built-in list creates the converter.
constexpr const char* kConverterId = "quorvane";

std::shared_ptr<gnss::PlgGnssQuorvane> FindConverter() {
  auto holder = runtime::FindObjPojoByGroup(plugin::PlugGroup(), kConverterId);
  if (!holder) return nullptr;
  return std::dynamic_pointer_cast<gnss::PlgGnssQuorvane>(holder->GetObject());
}

void PutLine(std::ostream& out, std::string line) {
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

}  // namespace

int main(int argc, char** argv) {
  // The GNSS types are in the registry before the built-in list names any of them.
  app::RegisterGnssPackage();
  const std::vector<std::string> args(argv, argv + argc);
  const int code =
      plugin::RunProgramEntry(args, plugin::BuiltinPluginList(), {std::cout, std::cerr});
  if (code != 0) return code;
  const auto converter = FindConverter();
  const gnss::ConversionSummary summary =
      converter ? converter->Summary() : gnss::ConversionSummary{};
  // A pattern whose time fields fill in to the source's own name (or a link to it): the name
  // was refused before anything was written to it, and the run is the bad option it came from.
  if (!summary.onto_source.empty()) {
    const auto src = runtime::AppVarMap().Load("srcfile");
    PutLine(std::cerr, foundation::Sprintf("-obsfile fills in to %s, the source file %s; it was "
                                           "left as it was",
                                           summary.onto_source.front(),
                                           src ? foundation::VarText(*src) : std::string()));
    return 2;
  }
  // A run whose RINEX files could not all be written has not done its job. The converter told
  // the details to the log while standard error pointed at the fatal-error file.
  if (const std::int64_t failed = gnss::RinexOutputFailures(); failed > 0) {
    PutLine(std::cerr,
            foundation::Sprintf("RINEX output failed for %d file(s), see the log", failed));
    return 1;
  }
  if (!converter) return code;  // "ver" or a help request: nothing was converted
  if (summary.epochs_written == 0) {
    const auto src = runtime::AppVarMap().Load("srcfile");
    const std::string src_text = src ? foundation::VarText(*src) : std::string();
    const auto interval = runtime::AppVarMap().Load("obs-interval");
    const std::string interval_text = interval ? foundation::VarText(*interval) : std::string();
    // Epochs there were, and the interval kept none of them: the source is not to blame.
    if (summary.epochs_read > 0 && !interval_text.empty() && interval_text.front() != '-' &&
        interval_text != "0") {
      PutLine(std::cerr, foundation::Sprintf("-interval %s left none of the %d observation "
                                             "epochs in %s",
                                             interval_text, summary.epochs_read, src_text));
    } else {
      PutLine(std::cerr, foundation::Sprintf("no observation epochs found in %s", src_text));
    }
    return 1;
  }
  // The line is what scripts read: a run that could not say it has not done its job.
  PutLine(std::cout, gnss::ConversionResultLine(summary));
  if (!std::cout) {
    PutLine(std::cerr, "the result line could not be written to standard output");
    return 1;
  }
  return 0;
}
