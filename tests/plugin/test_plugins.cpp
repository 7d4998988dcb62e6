/*
 * Registers factories for the three test plug-in types during static initialisation, so that they
 * can be created by type key.
 */
#include "test_plugins.h"

namespace plugin::testing {
namespace {

const bool kRegistered = [] {
  (void)runtime::RegisterCreate(Recorder::kTypeKey, [] { return runtime::MakeOwner<Recorder>(); });
  (void)runtime::RegisterCreate(Notified::kTypeKey, [] { return runtime::MakeOwner<Notified>(); });
  (void)runtime::RegisterCreate(Sink::kTypeKey, [] { return runtime::MakeOwner<Sink>(); });
  return true;
}();

}  // namespace
}  // namespace plugin::testing
