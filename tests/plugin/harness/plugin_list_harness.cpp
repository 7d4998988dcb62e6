// Loads a one-entry list naming the file loader, as a program would at start, and prints what
// came of it: the load result, whether the plug-in of the list file lives, and "$configfile$".
// The file loader reads "-config-file" from this process's own arguments.
#include <cstdio>
#include <memory>
#include <string>

#include "plugin/plg_base.h"
#include "plugin/plug_loader.h"
#include "runtime/registry.h"

namespace {

class Echo : public plugin::PlgBase {};

const bool kRegistered = [] {
  (void)runtime::RegisterCreate("harness.echo", [] { return runtime::MakeOwner<Echo>(); });
  return true;
}();

}  // namespace

int main() {
  const auto r = plugin::ReloadPlugsJSONStr(R"([{"id":"fl","type":"plg.fileloader"}])");
  std::printf("loaded %d %d [%s]\n", r.count, r.code, r.err ? "" : r.err.error().text.c_str());
  std::printf("h1 %s\n", plugin::FindPluginByID("h1") ? "living" : "absent");
  std::printf("configfile [%s]\n", plugin::ReplacePlaceholderForFileName("$configfile$").c_str());
  return 0;
}
