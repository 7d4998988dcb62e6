// The converter program: one run of the program entry over the built-in plug-in list.
#include <iostream>
#include <string>
#include <vector>

#include "plugin/program_entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return plugin::RunProgramEntry(args, plugin::BuiltinPluginList(), {std::cout, std::cerr});
}
