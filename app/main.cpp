// The converter program: one run of the program entry over the built-in plug-in list.
#include <iostream>
#include <string>
#include <vector>

#include "foundation/gofmt.h"
#include "gnss/plg_gnss_quorvane.h"
#include "plugin/program_entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const int code =
      plugin::RunProgramEntry(args, plugin::BuiltinPluginList(), {std::cout, std::cerr});
  // A run whose RINEX files could not all be written has not done its job. The converter told
  // the details to the log while standard error pointed at the fatal-error file.
  if (const std::int64_t failed = gnss::RinexOutputFailures(); code == 0 && failed > 0) {
    std::cerr << foundation::Sprintf("RINEX output failed for %d file(s), see the log", failed)
              << std::endl;
    return 1;
  }
  return code;
}
