// The converter program: one run of the program entry over the built-in plug-in list, then one
// line on what the conversion did.
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/gnss_package.h"
#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "gnss/plg_gnss_quorvane.h"
#include "plugin/plug_loader.h"
#include "plugin/program_entry.h"
#include "runtime/app_vars.h"
#include "runtime/registry.h"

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
  // A write past the file-size limit then fails with EFBIG, which every writer counts and
  // reports, instead of the signal ending the process with its buffered output lost.
  std::signal(SIGXFSZ, SIG_IGN);
  // The GNSS types are in the registry before the built-in list names any of them.
  app::RegisterGnssPackage();
  const std::vector<std::string> args(argv, argv + argc);
  const int code =
      plugin::RunProgramEntry(args, plugin::BuiltinPluginList(), {std::cout, std::cerr});
  if (code != 0) return code;
  // A run whose RINEX files could not all be written has not done its job. The converter told
  // the details to the log while standard error pointed at the fatal-error file.
  if (const std::int64_t failed = gnss::RinexOutputFailures(); failed > 0) {
    PutLine(std::cerr,
            foundation::Sprintf("RINEX output failed for %d file(s), see the log", failed));
    return 1;
  }
  const auto converter = FindConverter();
  if (!converter) return code;  // "ver" or a help request: nothing was converted
  const gnss::ConversionSummary summary = converter->Summary();
  if (summary.epochs_written == 0) {
    const auto src = runtime::AppVarMap().Load("srcfile");
    PutLine(std::cerr, foundation::Sprintf("no observation epochs found in %s",
                                           src ? foundation::VarText(*src) : std::string()));
    return 1;
  }
  PutLine(std::cout, gnss::ConversionResultLine(summary));
  return 0;
}
