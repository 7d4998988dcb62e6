/*
 * Checks the registry that makes objects by key, and the holder that keeps one such object,
 * configures it and swaps it for another type. Creators are registered during static
 * initialization; CreateInstance finds one by key and passes it the arguments, and a holder goes
 * the same way when it is loaded. The fake objects and the holder's callbacks write to one shared
 * journal, so a test can compare the exact order of calls. The journal has no lock and must be
 * used from one thread; the test with several threads stays away from it.
 */
#include "runtime/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace runtime {
namespace {

// Everything the fake objects and the holder's callbacks did, in order.
std::vector<std::string>& Journal() {
  // Built on first use, so it does not depend on the order of static initialization.
  static std::vector<std::string> j;
  return j;
}

// The id arrives as the first argument. A missing or wrongly typed one becomes "?", which would
// then show up in the journal.
std::string ArgId(CreateArgs args) {
  if (args.empty()) return "?";
  const auto* s = std::any_cast<std::string>(&args[0]);
  return s ? *s : "?";
}

// The conf text drives the answer: "unchanged" -> UnChangedErr, "bad" -> an error.
foundation::Status Answer(const std::any& conf) {
  const auto* s = std::any_cast<std::string>(&conf);
  // The kind of this error matters, not its text: the holder treats it differently for a new
  // object and for one it already holds. Texts other than these two, such as "ok", mean success.
  if (s && *s == "unchanged") return std::unexpected(UnChangedErr());
  if (s && *s == "bad") return foundation::Fail("bad conf");
  return {};
}

// Gives "-" for a conf that holds no string, as in the notice sent on release.
std::string ConfText(const std::any& conf) {
  const auto* s = std::any_cast<std::string>(&conf);
  return s ? *s : "-";
}

// Takes its conf through SetConfig and has no notify interface, so its release leaves no notice in
// the journal.
class Setter : public Object, public IConfigSet {
 public:
  explicit Setter(std::string id) : id_(std::move(id)) {}
  foundation::Status SetConfig(const std::any& conf) override {
    // Written before the answer, so refused confs are in the journal too.
    Journal().push_back("set " + id_ + " " + ConfText(conf));
    return Answer(conf);
  }

 private:
  std::string id_;
};

// Has no SetConfig, so its conf comes through the notice. In the cases below op 2 carries the conf
// on loading, and op 1 comes before a release.
class Notified : public Object, public IObjectNotify {
 public:
  explicit Notified(std::string id) : id_(std::move(id)) {}
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                              const std::any& conf) override {
    // any_cast needs the exact type: the sender must be a plain ObjPojo*, and anything else is
    // written as "?".
    const bool from_holder = std::any_cast<ObjPojo*>(&sender) != nullptr;
    Journal().push_back("notify " + id_ + " " + std::to_string(op) + " " + ConfText(conf) +
                        (from_holder ? " holder" : " ?"));
    auto st = Answer(conf);
    // Passes the error on unchanged, so the holder can still recognise UnChangedErr.
    if (!st) return std::unexpected(st.error());
    return runtime::NotifyValue{};
  }

 private:
  std::string id_;
};

// Offers neither interface, so the holder has nothing to call and a reload with the same type just
// succeeds.
class Plain : public Object {};

// Runs before the tests, so the keys are there whichever test is run first or alone.
const bool kRegistered = [] {
  (void)RegisterCreate("test.setter", [](CreateArgs a) -> foundation::Result<ObjectOwner> {
    return MakeOwner<Setter>(ArgId(a));
  });
  (void)RegisterCreate("test.notified", [](CreateArgs a) -> foundation::Result<ObjectOwner> {
    return MakeOwner<Notified>(ArgId(a));
  });
  (void)RegisterCreate("test.plain", [] { return MakeOwner<Plain>(); });
  (void)RegisterCreate("test.failing", [](CreateArgs) -> foundation::Result<ObjectOwner> {
    // Stands for a creator that is found but fails, unlike a key that nobody registered.
    return foundation::Fail("boom");
  });
  return true;
}();

TEST(RegistryTest, KeyRegisteredTwiceKeepsFirstCreator) {
  ASSERT_TRUE(kRegistered);
  // This creator would make a Plain, so the type of the object made below tells which of the two
  // was kept.
  auto again = RegisterCreate("test.setter", [] { return MakeOwner<Plain>(); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "test.setter is registed!");
  const std::any id(std::string("x"));
  // The arguments are given as a pointer and a count, so id must live until the call returns.
  auto made = CreateInstance("test.setter", CreateArgs(&id, 1));
  ASSERT_TRUE(made);
  EXPECT_NE(dynamic_cast<Setter*>(made->get()), nullptr);
}

TEST(RegistryTest, UnknownKeyIsNotRegistered) {
  auto made = CreateInstance("test.nobody", {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "[test.nobody] is not registed!");
}

TEST(RegistryTest, CreatorMayCreateAndRegisterItself) {
  // A creator that needs the registry must not find it locked. A key stays registered for the
  // life of the process, so a run of the test repeated in it registers nothing anew.
  static const bool registered =
      RegisterCreate("test.outer", [](CreateArgs a) -> foundation::Result<ObjectOwner> {
        (void)RegisterCreate("test.inner", [] { return MakeOwner<Plain>(); });
        // Goes back into the registry while the outer creator is still running, after it has also
        // registered a key.
        auto inner = CreateInstance("test.setter", a);
        if (!inner) return std::unexpected(inner.error());
        return MakeOwner<Setter>(ArgId(a));
      }).has_value();
  ASSERT_TRUE(registered);
  const std::any id(std::string("o"));
  auto made = CreateInstance("test.outer", CreateArgs(&id, 1));
  ASSERT_TRUE(made);
  EXPECT_NE(dynamic_cast<Setter*>(made->get()), nullptr);
  // This key was registered inside the outer creator, so finding it shows that the nested call
  // took effect.
  EXPECT_TRUE(CreateInstance("test.inner", {}));
}

// Selects the call under test: ReloadConfEx, CheckInnerObject or ReleaseObj. The last two take no
// conf.
enum class Op { kReload, kCheckInner, kRelease };

struct HolderCase {
  const char* name;
  const char* start_key;  // the holder is first loaded with this key and conf "ok"; "" = empty
  Op op;
  const char* key;
  const char* conf;
  const char* want_err;  // "" = success; "UnChangedErr" = the kind
  // Covers just the call under test; the entries from loading start_key are cleared first.
  std::vector<std::string> want_journal;
  const char* want_type;
  bool want_object;
  // If false while want_object is true, the object must be a different one from before.
  bool want_same_object;
};

// The table fixes the holder's rules. On a change of type by reload, the old object gets its
// notice, then the release callback runs, then the new object is configured, and the created
// callback comes last and on success alone. CheckInnerObject swaps without a notice or a conf. An
// unchanged conf is an error for a held object but success for a new one. A failed load leaves no
// object, since the old one has already gone, yet objtype() shows the requested key.
TEST(RegistryTest, HolderLifecycle) {
  // clang-format off
  const HolderCase cases[] = {
      {"new object created with its id and configured", "", Op::kReload, "test.setter", "ok",
       "", {"set p1 ok", "created"}, "test.setter", true, false},
      {"same type reconfigured in place", "test.setter", Op::kReload, "test.setter", "c2", "",
       {"set p1 c2"}, "test.setter", true, true},
      {"same type unchanged is handed back", "test.setter", Op::kReload, "test.setter",
       "unchanged", "UnChangedErr", {"set p1 unchanged"}, "test.setter", true, true},
      {"same type notify-only unchanged is handed back", "test.notified", Op::kReload,
       "test.notified", "unchanged", "UnChangedErr", {"notify p1 2 unchanged holder"},
       "test.notified", true, true},
      {"same type without interfaces succeeds", "test.plain", Op::kReload, "test.plain", "x", "",
       {}, "test.plain", true, true},
      {"new object unchanged counts as success", "", Op::kReload, "test.setter", "unchanged", "",
       {"set p1 unchanged", "created"}, "test.setter", true, false},
      {"new notify-only object unchanged counts as success", "", Op::kReload, "test.notified",
       "unchanged", "", {"notify p1 2 unchanged holder", "created"}, "test.notified", true,
       false},
      {"other type releases the old object first", "test.notified", Op::kReload, "test.setter",
       "ok", "", {"notify p1 1 - holder", "release", "set p1 ok", "created"}, "test.setter", true,
       false},
      {"NONE releases and empties", "test.notified", Op::kReload, "NONE", "ok", "",
       {"notify p1 1 - holder", "release"}, "NONE", false, false},
      {"empty key releases and empties", "test.setter", Op::kReload, "", "ok", "", {"release"},
       "", false, false},
      {"failing SetConfig drops the new object", "test.notified", Op::kReload, "test.setter",
       "bad", "bad conf", {"notify p1 1 - holder", "release", "set p1 bad"}, "test.setter", false,
       false},
      {"failing notify drops the new object", "", Op::kReload, "test.notified", "bad", "bad conf",
       {"notify p1 2 bad holder"}, "test.notified", false, false},
      {"unknown key leaves the holder empty", "test.setter", Op::kReload, "test.nobody", "ok",
       "[test.nobody] is not registed!", {"release"}, "test.nobody", false, false},
      {"creator error is handed back", "", Op::kReload, "test.failing", "ok", "boom", {},
       "test.failing", false, false},
      {"check with the held type calls nothing", "test.setter", Op::kCheckInner, "test.setter",
       "", "", {}, "test.setter", true, true},
      {"check with another type releases without notice", "test.notified", Op::kCheckInner,
       "test.setter", "", "", {"release", "created"}, "test.setter", true, false},
      {"check with NONE empties", "test.setter", Op::kCheckInner, "NONE", "", "", {"release"},
       "NONE", false, false},
      {"check with an unknown key", "", Op::kCheckInner, "test.nobody", "",
       "[test.nobody] is not registed!", {}, "test.nobody", false, false},
      {"release notifies then calls back", "test.notified", Op::kRelease, "", "", "",
       {"notify p1 1 - holder", "release"}, "test.notified", false, false},
      {"release of an empty holder", "", Op::kRelease, "", "", "", {}, "", false, false},
  };
  // clang-format on
  const ObjPojo::ObjCallback release = [](const ObjectPtr&) { Journal().push_back("release"); };
  const ObjPojo::ObjCallback created = [](const ObjectPtr& o) {
    // No case expects "created null", so a callback run without an object would fail the
    // comparison.
    Journal().push_back(o ? "created" : "created null");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjPojo holder("p1");
    if (*c.start_key) {
      // Loaded without callbacks, with a conf that the fakes accept.
      ASSERT_TRUE(holder.ReloadConfEx(c.start_key, std::any(std::string("ok"))));
    }
    // Keeping the old object alive here also keeps its address from being used again, so the
    // comparison with the new object means something.
    const ObjectPtr before = holder.GetObject();
    // Drops what the first load wrote, such as "set p1 ok".
    Journal().clear();
    foundation::Status st;
    switch (c.op) {
      case Op::kReload:
        st = holder.ReloadConfEx(c.key, std::any(std::string(c.conf)), release, created);
        break;
      case Op::kCheckInner:
        st = holder.CheckInnerObject(c.key, release, created);
        break;
      case Op::kRelease:
        st = holder.ReleaseObj(release);
        break;
    }
    if (std::string(c.want_err).empty()) {
      EXPECT_TRUE(st) << st.error().text;
    } else if (std::string(c.want_err) == "UnChangedErr") {
      EXPECT_TRUE(ErrIsUnChangedErr(st));
    } else {
      ASSERT_FALSE(st);
      // An ordinary error must not be taken for the unchanged kind.
      EXPECT_FALSE(ErrIsUnChangedErr(st));
      EXPECT_EQ(st.error().text, c.want_err);
    }
    EXPECT_EQ(Journal(), c.want_journal);
    // Checked after failures too: loading "test.nobody" leaves that key here with no object. After
    // ReleaseObj the old key stays.
    EXPECT_EQ(holder.objtype(), c.want_type);
    EXPECT_EQ(holder.GetObject() != nullptr, c.want_object);
    if (c.want_same_object) {
      EXPECT_EQ(holder.GetObject(), before);
    } else if (c.want_object) {
      EXPECT_NE(holder.GetObject(), before);
    }
  }
}

TEST(RegistryTest, GroupFindStoresNothingCheckGetStoresOnce) {
  ObjPojoGroup group;
  EXPECT_EQ(FindObjPojoByGroup(group, "a"), nullptr);
  // The lookup that found nothing must not have left an empty holder behind.
  EXPECT_EQ(group.Count(), 0);
  // The second value tells whether the holder was already there: false for the first call, true
  // for the next.
  auto [first, loaded1] = CheckGetObjPojoByGroup(group, "a");
  auto [second, loaded2] = CheckGetObjPojoByGroup(group, "a");
  EXPECT_FALSE(loaded1);
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->id(), "a");
  EXPECT_EQ(FindObjPojoByGroup(group, "a"), first);
}

TEST(RegistryTest, ConcurrentCheckGetMakesOneHolderPerId) {
  ObjPojoGroup group;
  constexpr int kThreads = 8;
  // Sized beforehand, so each thread writes to its own element and the vector never reallocates.
  std::vector<ObjPojoPtr> got(kThreads);
  std::atomic<int> fresh{0};
  {
    // The threads are joined when this vector goes out of scope, so the checks after the block
    // read got without a race.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        auto [h, loaded] = CheckGetObjPojoByGroup(group, "shared");
        if (!loaded) fresh.fetch_add(1);
        got[t] = h;
        // Readers on other threads while the owner reconfigures.
        (void)h->GetObject();
      });
    }
  }
  // Exactly one thread may be told that its holder is new, however the calls overlap.
  EXPECT_EQ(fresh.load(), 1);
  for (const auto& h : got) EXPECT_EQ(h, got[0]);
  EXPECT_EQ(group.Count(), 1);
}

}  // namespace
}  // namespace runtime
