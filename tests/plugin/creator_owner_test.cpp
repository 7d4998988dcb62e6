// Only an owner can be made by a registered creator: a plug-in or channel that could be destroyed
// on a thread it owns (made by plain make_shared, or any other way) does not compile as what a
// creator gives.
#include <gtest/gtest.h>

#include <string>

#include "support/compile_probe.h"

namespace {

constexpr const char* kPrelude = R"(
#include <memory>
#include "runtime/registry.h"
struct P : runtime::Object {};
void Register() {
)";

struct Case {
  const char* name;
  const char* body;
  bool compiles;
};

TEST(CreatorOwner, OnlyAnOwnerCompilesAsWhatACreatorMakes) {
  const Case cases[] = {
      {"an owner",
       "(void)runtime::RegisterCreate(\"p\", runtime::t_createfun([](runtime::CreateArgs)"
       " -> foundation::Result<runtime::ObjectOwner> { return runtime::MakeOwner<P>(); }));",
       true},
      {"an owner, arguments ignored",
       "(void)runtime::RegisterCreate(\"p\", [] { return runtime::MakeOwner<P>(); });", true},
      {"no object", "(void)runtime::RegisterCreate(\"p\", runtime::t_createfun([](runtime::"
                    "CreateArgs) -> foundation::Result<runtime::ObjectOwner> { return {}; }));",
       true},
      {"a plain make_shared, arguments ignored",
       "(void)runtime::RegisterCreate(\"p\", [] { return std::make_shared<P>(); });", false},
      {"a plain make_shared",
       "(void)runtime::RegisterCreate(\"p\", [](runtime::CreateArgs) -> "
       "foundation::Result<runtime::ObjectPtr> { return std::make_shared<P>(); });",
       false},
      {"a plain make_shared as an object",
       "(void)runtime::RegisterCreate(\"p\", runtime::t_createfun([](runtime::CreateArgs) "
       "{ return runtime::ObjectPtr(std::make_shared<P>()); }));",
       false},
      {"an owner made of a shared_ptr",
       "(void)runtime::RegisterCreate(\"p\", [] { return runtime::Owner<P>(std::make_shared<P>());"
       " });",
       false},
  };
  for (const Case& k : cases) {
    const auto r = test_support::Compile(std::string(kPrelude) + k.body + "\n}\n");
    EXPECT_EQ(r.compiled, k.compiles) << k.name << "\n" << r.diagnostics.substr(0, 2000);
  }
}

}  // namespace
