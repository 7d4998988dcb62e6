#pragma once
// The creator registry (type key -> creator) and the per-id object holder ObjPojo.
// Plug-in families register their type keys from static initialisers; the registry is a
// function-local static, so registration works whatever the order of static initialisation.
// Objects are polymorphic Objects held by shared_ptr (links may keep weak_ptrs); optional
// interfaces such as IConfigSet and IObjectNotify are found with dynamic_cast.
#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/sync_map.h"
#include "runtime/release_worker.h"

namespace runtime {

// Base of everything the registry makes (plug-ins, channels...).
class Object {
 public:
  virtual ~Object() = default;
};
using ObjectPtr = std::shared_ptr<Object>;

// Creation arguments, agreed between caller and creator: the object holder passes one
// std::string, the plug-in id; the channel factory one std::string, the whole command string.
using CreateArgs = std::span<const std::any>;

// What a creator makes: an owner (runtime::MakeOwner), so no type the registry makes, which
// may own threads, strands or timers, can be destroyed on one of its own threads whichever
// thread lets it go last.
using ObjectOwner = Owner<Object>;

// A creator gives the new object (possibly null) or an error. It runs with no registry lock
// held, so it may itself create objects or register keys.
using t_createfun = std::function<foundation::Result<ObjectOwner>(CreateArgs args)>;

// Registers a creator for a key. A key registered twice keeps its first creator; the
// second call prints "<key> is registed" on standard error and gets "<key> is registed!".
foundation::Status RegisterCreate(std::string_view key, t_createfun creator);

// Convenience for types that ignore their creation arguments:
//   RegisterCreate(kTypeKey, [] { return runtime::MakeOwner<MyPlugin>(); });
template <class F>
requires std::invocable<F&> && std::convertible_to<std::invoke_result_t<F&>, ObjectOwner>
    foundation::Status RegisterCreate(std::string_view key, F make) {
  return RegisterCreate(
      key,
      t_createfun([make = std::move(make)](CreateArgs) mutable -> foundation::Result<ObjectOwner> {
        return ObjectOwner(make());
      }));
}

// Makes an object by key: the creator's result unchanged, or "[<key>] is not registed!".
foundation::Result<ObjectPtr> CreateInstance(std::string_view key, CreateArgs args);

// Every registered key, sorted; for checks that must cover each type there is.
std::vector<std::string> RegisteredKeys();

// "Nothing changed": a setter's answer that counts as success for a new object and is
// handed back for one reconfigured in place. Tests compare the code, never the text.
inline constexpr int kUnChangedErrCode = -20001;
const foundation::Error& UnChangedErr();  // text "UnChangedErr"
bool ErrIsUnChangedErr(const foundation::Error& err);
bool ErrIsUnChangedErr(const foundation::Status& status);

// Optional configuration interfaces. conf is usually a foundation::SuperValue held in the

// What an object gives back from a notification. A named box rather than a bare std::any:
// std::any converts from anything, a std::expected included, which some compilers' constraint
// checks cannot resolve when the any sits inside a std::expected.
struct NotifyValue {
  // Declared, so the box is no aggregate: nothing converts into it, by braces or parentheses.
  NotifyValue() = default;
  static NotifyValue Of(std::any v) {
    NotifyValue n;
    n.value = std::move(v);
    return n;
  }
  std::any value;
};
using NotifyResult = foundation::Result<NotifyValue>;

// std::any; an empty any means "no configuration".
class IConfigSet {
 public:
  virtual ~IConfigSet() = default;
  virtual foundation::Status SetConfig(const std::any& conf) = 0;
};

inline constexpr int kNotifyRelease = 1;  // conf is empty
inline constexpr int kNotifyConfig = 2;   // conf is the configuration value

class IObjectNotify {
 public:
  virtual ~IObjectNotify() = default;
  // sender: the ObjPojo* of the holder when the holder notifies, empty from the loader.
  virtual NotifyResult OnObjectNotify(const std::any& sender, int op,
                                                      const std::any& conf) = 0;
};

struct TryConfigResult {
  bool implemented = false;
  foundation::Status status;
};
struct TryNotifyResult {
  bool implemented = false;
  NotifyResult result;
};

// SetConfig when the object offers IConfigSet.
TryConfigResult TrySetConfig(Object* obj, const std::any& conf);
// OnObjectNotify when the object is not null and offers IObjectNotify.
TryNotifyResult TryObjectNotify(Object* obj, const std::any& sender, int op, const std::any& conf);

// Keeps one object under an id: creates it by type key, configures, replaces it when the
// key changes, releases it. The key "NONE" or "" means no object is wanted.
// The owner calls the changing operations from one thread at a time; GetObject and
// objtype may be read from any thread. Callbacks run with no lock held.
class ObjPojo {
 public:
  using ObjCallback = std::function<void(const ObjectPtr&)>;

  explicit ObjPojo(std::string id) : id_(std::move(id)) {}
  ObjPojo(const ObjPojo&) = delete;
  ObjPojo& operator=(const ObjPojo&) = delete;

  const std::string& id() const { return id_; }
  std::string objtype() const;
  ObjectPtr GetObject() const;

  // Makes sure an object of the key's type is held (the loader's step before configuring).
  // The creator is given made_as as the new object's id; the holder's own id when empty.
  foundation::Status CheckInnerObject(std::string_view key, const ObjCallback& release = {},
                                      const ObjCallback& created = {},
                                      std::string_view made_as = {});
  // Configures the held object of the same type (UnChangedErr handed back), or releases
  // it and makes a configured new one (UnChangedErr counts as success).
  foundation::Status ReloadConfEx(std::string_view key, const std::any& conf,
                                  const ObjCallback& release = {}, const ObjCallback& created = {});
  foundation::Status ReloadConf(std::string_view key, const std::any& conf) {
    return ReloadConfEx(key, conf);
  }
  // Notifies release (op 1), calls release, empties the holder. Never fails.
  foundation::Status ReleaseObj(const ObjCallback& release = {});

  std::int64_t Tag = 0;  // left to the owner

 private:
  void Set(std::string_view key, ObjectPtr obj);
  void SetType(std::string_view key);

  const std::string id_;
  mutable std::mutex mu_;  // guards objtype_ and obj_ for readers on other threads
  std::string objtype_;
  ObjectPtr obj_;
};
using ObjPojoPtr = std::shared_ptr<ObjPojo>;
using ObjPojoGroup = foundation::GSyncMapGroup<std::string, ObjPojoPtr>;

// The holder of the id, and whether it was there already; on a miss a new empty holder is
// stored unless another thread stored one first (at most one holder per id).
std::pair<ObjPojoPtr, bool> CheckGetObjPojoByGroup(ObjPojoGroup& group, const std::string& id);
// The holder stored under the id, or null; stores nothing.
ObjPojoPtr FindObjPojoByGroup(const ObjPojoGroup& group, const std::string& id);

}  // namespace runtime
