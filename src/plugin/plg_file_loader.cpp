#include "plugin/plg_file_loader.h"

#include <any>
#include <memory>
#include <string>

#include "plugin/plug_loader.h"
#include "runtime/app_vars.h"

namespace plugin {

namespace {
constexpr std::string_view kOption = "config-file";
constexpr std::string_view kUsage = "config-file=app.config.json";
constexpr std::string_view kStartupConfigVar = "startup.config-file";

const bool kRegistered = [] {
  (void)runtime::RegisterCreate(PlgFileLoader::kTypeKey,
                                runtime::t_createfun(CreatePlgFileLoaderFunc));
  return true;
}();
}  // namespace

foundation::Result<runtime::ObjectOwner> CreatePlgFileLoaderFunc(runtime::CreateArgs args) {
  auto loader = runtime::MakeOwner<PlgFileLoader>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) loader->SetPlugID(*id);
  }
  (void)loader->CheckDNA();
  return runtime::ObjectOwner(std::move(loader));
}

foundation::Status PlgFileLoader::ReloadConf(const foundation::SuperValue&) {
  std::shared_ptr<foundation::StringValue> option;
  (void)TryFlagParse([&option](foundation::FlagSet& set) {
    option = set.String(std::string(kOption), "", std::string(kUsage));
  });
  const std::string name = option ? option->Get() : std::string();
  if (name.empty()) return {};
  foundation::Status loaded = CheckReloadPlgFormFile(name);
  runtime::RegisterFactoryVarFunc(std::string(kStartupConfigVar),
                                  [name](const foundation::Var&, std::span<const foundation::Var>) {
                                    return foundation::Var(name);
                                  });
  // A file that is missing or fails part way is the loader's to report; a list that loads
  // itself is refused here too, so the list that asked for it stops with the reason.
  if (!loaded && loaded.error().code == kCodeListInLoad) return loaded;
  return {};
}

}  // namespace plugin
