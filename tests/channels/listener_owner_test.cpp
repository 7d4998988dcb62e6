// Only an owner can listen to a channel: a listener that could be destroyed on the thread
// delivering to it (a plain shared_ptr, an object of any other lifetime) does not compile as
// one.
#include <gtest/gtest.h>

#include <string>

#include "support/compile_probe.h"

namespace {

constexpr const char* kPrelude = R"(
#include <memory>
#include "channels/comm.h"
struct L : channels::I_CommListener {
  void OnConnect(channels::I_Comm&) override {}
  void OnDisconnect(channels::I_Comm&) override {}
  void OnReceive(channels::I_Comm&, std::span<const std::uint8_t>, int) override {}
};
void Listen(channels::I_Comm& c, channels::CommListeners& list) {
  (void)c;
  (void)list;
)";

struct Case {
  const char* name;
  const char* body;
  bool compiles;
};

TEST(ListenerOwner, OnlyAnOwnerCompilesAsAListener) {
  const Case cases[] = {
      {"an owner", "auto l = runtime::MakeOwner<L>(); c.AddListener(l); list.Add(l);", true},
      {"a plain shared_ptr's object", "auto l = std::make_shared<L>(); c.AddListener(l.get());",
       false},
      {"a plain shared_ptr", "auto l = std::make_shared<L>(); c.AddListener(l);", false},
      {"a plain shared_ptr in the list", "auto l = std::make_shared<L>(); list.Add(l.get());",
       false},
      {"an object on the stack", "L l; c.AddListener(&l);", false},
      {"an owner made of a shared_ptr",
       "c.AddListener(runtime::Owner<L>(std::make_shared<L>()));", false},
  };
  for (const Case& k : cases) {
    const auto r = test_support::Compile(std::string(kPrelude) + k.body + "\n}\n");
    EXPECT_EQ(r.compiled, k.compiles) << k.name << "\n" << r.diagnostics.substr(0, 2000);
  }
}

}  // namespace
