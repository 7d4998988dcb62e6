/*
 * Keeps a process-wide table of creators by type key and drives the life of the single object each
 * ObjPojo holds. A key goes through CreateInstance, which looks up the creator and runs it;
 * ObjPojo then stores the result under its mutex. CheckInnerObject only makes sure an object of
 * the right type is there, while ReloadConfEx also configures it, through IConfigSet if offered
 * and otherwise by notification. Creators, callbacks and notifications run outside the locks, so
 * they may call back into the table or read the holder.
 */
#include "runtime/registry.h"

#include <algorithm>
#include <cstdio>
#include <shared_mutex>
#include <unordered_map>

#include "foundation/gofmt.h"

namespace runtime {
namespace {

// lock is taken shared for lookups and exclusively for additions. Entries are never replaced or
// removed.
struct CreateFactory {
  std::shared_mutex lock;
  std::unordered_map<std::string, t_createfun> createMap;
};

CreateFactory& Factory() {
  static CreateFactory factory;
  return factory;
}

bool NoObjectWanted(std::string_view key) { return key.empty() || key == "NONE"; }

}  // namespace

foundation::Status RegisterCreate(std::string_view key, t_createfun creator) {
  auto& f = Factory();
  std::unique_lock lk(f.lock);
  if (f.createMap.contains(std::string(key))) {
    // Released first so that writing to standard error does not hold up other threads' lookups.
    lk.unlock();
    std::fputs(foundation::Sprintf("%s is registed\n", key).c_str(), stderr);
    return foundation::Fail(foundation::Sprintf("%s is registed!", key));
  }
  f.createMap.emplace(std::string(key), std::move(creator));
  return {};
}

foundation::Result<ObjectPtr> CreateInstance(std::string_view key, CreateArgs args) {
  t_createfun creator;
  {
    auto& f = Factory();
    std::shared_lock lk(f.lock);
    auto it = f.createMap.find(std::string(key));
    if (it == f.createMap.end()) {
      return foundation::Fail(foundation::Sprintf("[%s] is not registed!", key));
    }
    // A copy is run, so state that a mutable creator changes during a call does not carry over to
    // the next one.
    creator = it->second;
  }
  // Outside the lock: a creator may make other objects or register keys itself.
  auto made = creator(args);
  if (!made) return std::unexpected(std::move(made.error()));
  // A null object from the creator passes through as success, so callers can get a null pointer
  // without an error.
  return ObjectPtr(*std::move(made));
}

std::vector<std::string> RegisteredKeys() {
  std::vector<std::string> keys;
  {
    auto& f = Factory();
    std::shared_lock lk(f.lock);
    keys.reserve(f.createMap.size());
    for (const auto& [key, creator] : f.createMap) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

const foundation::Error& UnChangedErr() {
  static const foundation::Error err{"UnChangedErr", kUnChangedErrCode};
  return err;
}

bool ErrIsUnChangedErr(const foundation::Error& err) { return err.code == kUnChangedErrCode; }

bool ErrIsUnChangedErr(const foundation::Status& status) {
  // The status is tested first because error() may only be read on a failed one.
  return !status && ErrIsUnChangedErr(status.error());
}

TryConfigResult TrySetConfig(Object* obj, const std::any& conf) {
  if (auto* c = dynamic_cast<IConfigSet*>(obj)) return {true, c->SetConfig(conf)};
  return {};
}

TryNotifyResult TryObjectNotify(Object* obj, const std::any& sender, int op, const std::any& conf) {
  if (auto* n = dynamic_cast<IObjectNotify*>(obj)) {
    return {true, n->OnObjectNotify(sender, op, conf)};
  }
  // The default result counts as success, so an object with neither optional interface accepts any
  // configuration silently.
  return {};
}

std::string ObjPojo::objtype() const {
  std::lock_guard lk(mu_);
  return objtype_;
}

ObjectPtr ObjPojo::GetObject() const {
  std::lock_guard lk(mu_);
  return obj_;
}

void ObjPojo::Set(std::string_view key, ObjectPtr obj) {
  std::lock_guard lk(mu_);
  objtype_ = key;
  obj_ = std::move(obj);
}

void ObjPojo::SetType(std::string_view key) {
  std::lock_guard lk(mu_);
  objtype_ = key;
}

foundation::Status ObjPojo::CheckInnerObject(std::string_view key, const ObjCallback& release,
                                             const ObjCallback& created, std::string_view made_as) {
  ObjectPtr old;
  {
    std::lock_guard lk(mu_);
    if (obj_ && objtype_ == key) return {};
    // The type changes before creation is tried. Going from "a" to "b" with a failing creator
    // leaves objtype "b" and no object, and the next call for "b" tries again because obj_ is
    // null.
    objtype_ = key;
    old = std::move(obj_);
    obj_.reset();
  }
  // No release notice on this road: the loader's release callback sends it.
  if (old && release) release(old);
  // Drops this reference before the creator runs, so the old object is gone by then unless someone
  // else still holds it.
  old.reset();
  if (NoObjectWanted(key)) return {};
  const std::any arg(made_as.empty() ? id_ : std::string(made_as));
  auto made = CreateInstance(key, CreateArgs(&arg, 1));
  if (!made) return foundation::Fail(made.error());
  Set(key, *made);
  if (created) created(*made);
  return {};
}

foundation::Status ObjPojo::ReloadConfEx(std::string_view key, const std::any& conf,
                                         const ObjCallback& release, const ObjCallback& created) {
  ObjectPtr held;
  {
    std::lock_guard lk(mu_);
    if (obj_ && objtype_ == key) held = obj_;
  }
  const std::any self(this);
  // Reconfiguring in place keeps the object and its type even when the configuration fails.
  if (held) {
    auto set = TrySetConfig(held.get(), conf);
    if (set.implemented) return set.status;
    auto note = TryObjectNotify(held.get(), self, kNotifyConfig, conf);
    if (!note.result) return foundation::Fail(note.result.error());
    return {};
  }

  SetType(key);
  (void)ReleaseObj(release);  // the old object always goes before the new one is made
  if (NoObjectWanted(key)) return {};

  const std::any arg(id_);
  auto made = CreateInstance(key, CreateArgs(&arg, 1));
  if (!made) return foundation::Fail(made.error());
  ObjectPtr obj = *made;

  // A new object that says "unchanged" is fine; any other error drops it unreleased.
  auto set = TrySetConfig(obj.get(), conf);
  if (set.implemented) {
    if (!set.status && !ErrIsUnChangedErr(set.status.error())) return set.status;
  } else {
    auto note = TryObjectNotify(obj.get(), self, kNotifyConfig, conf);
    if (!note.result && !ErrIsUnChangedErr(note.result.error())) {
      return foundation::Fail(note.result.error());
    }
  }
  // Stored only once configured, so until here GetObject on other threads gives null, never a
  // half-configured object.
  Set(key, obj);
  if (created) created(obj);
  return {};
}

foundation::Status ObjPojo::ReleaseObj(const ObjCallback& release) {
  ObjectPtr old;
  {
    std::lock_guard lk(mu_);
    old = std::move(obj_);
    obj_.reset();
  }
  // Moving the object out under the lock makes a repeated release a no-op. objtype_ keeps its
  // value.
  if (!old) return {};
  (void)TryObjectNotify(old.get(), std::any(this), kNotifyRelease, std::any());
  if (release) release(old);
  return {};
}

std::pair<ObjPojoPtr, bool> CheckGetObjPojoByGroup(ObjPojoGroup& group, const std::string& id) {
  // Looking up first avoids building a holder that would be thrown away on every hit.
  if (auto found = group.Load(id)) return {*found, true};
  return group.LoadOrStore(id, std::make_shared<ObjPojo>(id));
}

ObjPojoPtr FindObjPojoByGroup(const ObjPojoGroup& group, const std::string& id) {
  return group.Get(id, nullptr);
}

}  // namespace runtime
