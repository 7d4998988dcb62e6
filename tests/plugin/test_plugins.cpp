#include "test_plugins.h"

namespace plugin::testing {
namespace {

const bool kRegistered = [] {
  (void)runtime::RegisterCreate(Recorder::kTypeKey, [] { return std::make_shared<Recorder>(); });
  (void)runtime::RegisterCreate(Notified::kTypeKey, [] { return std::make_shared<Notified>(); });
  (void)runtime::RegisterCreate(Sink::kTypeKey, [] { return std::make_shared<Sink>(); });
  return true;
}();

}  // namespace
}  // namespace plugin::testing
