#pragma once
// Task signals: callbacks registered under a signal id in a named signal group of a
// MultiGroupTask, and triggered a whole group at a time. A trigger posts one task under the
// group's key; that task calls every callback of the group with the trigger's arguments and
// then reports how many it called. Since the trigger is a task of the group's key, triggers of
// one group run one at a time, in order with the key's other tasks.
// Registration, removal and triggers are safe from any thread. Posted triggers keep the
// signal tables alive, so a TaskSignals may go away while its triggers are still queued.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/time_text.h"
#include "runtime/workers.h"

namespace runtime {

using SignalCallBack = std::function<void(std::vector<std::any>& args)>;

// One registered signal.
struct MultiGroupTaskSignRec {
  GroupKey id;
  GroupKey groupid;
  SignalCallBack cb;
  std::atomic<std::int32_t> releaseflag{1};  // 1 while in use, 0 once given back

  // Gives the record back; a second return faults with "[BUG]多次归还".
  void Release();
};

using SignRecPtr = std::shared_ptr<MultiGroupTaskSignRec>;

// One signal group: its signals in registration order, and a trace of its last execution.
class MultiGroupTaskSignGroup {
 public:
  explicit MultiGroupTaskSignGroup(GroupKey groupid) : groupid_(std::move(groupid)) {}

  const GroupKey& groupid() const { return groupid_; }
  // True when the record's id was not in the list yet.
  bool Add(const SignRecPtr& rec);
  void Remove(const GroupKey& id);
  int Count() const;
  // Calls every signal's callback with args and gives the count; -1 while another execution
  // of the group is under way (noted on standard error once it has lasted over 10 s).
  int Execute(std::vector<std::any>& args);

 private:
  const GroupKey groupid_;
  mutable std::mutex mu_;
  std::vector<SignRecPtr> list_;
  std::atomic<std::int32_t> dispflag_{0};
  foundation::Time lastdisp_t_;
  std::string lastdispstr_;
};

class TaskSignals {
 public:
  using Completion = std::function<void(const GroupKey& groupid, int count)>;

  // Signals whose triggers run on pool; the pool's status text shows their counts for as
  // long as this object lives. The pool must outlive this object.
  explicit TaskSignals(MultiGroupTask& pool);
  ~TaskSignals();
  TaskSignals(const TaskSignals&) = delete;
  TaskSignals& operator=(const TaskSignals&) = delete;

  // 1 (default): an emptied group stays until CleanUseless; 0: it leaves at once.
  int config_remove_flag = 1;

  // False when the id is registered already (the first registration stays).
  bool SignRegister(const GroupKey& id, const GroupKey& groupid, SignalCallBack cb);
  // False when the id is not registered.
  bool SignUnRegister(const GroupKey& id);
  // Posts one execution of the group under its key; false, posting nothing, when the group
  // does not exist. done (may be empty) gets the group id and the count once the callbacks ran.
  bool SignTrigger(const GroupKey& groupid, Completion done, std::vector<std::any> args);
  int SignCount() const;
  int SignGroupCount() const;
  // Removes every group without signals.
  void CleanUseless();

 private:
  struct Tables {
    mutable std::mutex mu;
    std::unordered_map<GroupKey, SignRecPtr, GroupKeyHash> signMap;
    std::unordered_map<GroupKey, std::shared_ptr<MultiGroupTaskSignGroup>, GroupKeyHash>
        signGroupMap;
    std::shared_ptr<MultiGroupTaskSignGroup> FindGroup(const GroupKey& groupid) const;
  };

  MultiGroupTask& pool_;
  std::shared_ptr<Tables> tables_;
};

}  // namespace runtime
