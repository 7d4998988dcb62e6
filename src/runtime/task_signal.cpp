/*
 * Keeps signals in two tables, one by signal id and one by group, and runs a whole group as one
 * task posted to the pool under the group's key. A trigger looks its group up before posting and
 * again inside the task, which then calls the callbacks with neither the tables' mutex nor the
 * group's held. Where both mutexes are needed at once, the tables' one is taken first.
 */
#include "runtime/task_signal.h"

#include <chrono>
#include <cstdio>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"

namespace runtime {
namespace {
// An execution that has lasted this long is reported when another one is turned away.
constexpr foundation::Duration kBlockedReportAfter = std::chrono::seconds(10);
}  // namespace

void MultiGroupTaskSignRec::Release() {
  std::int32_t in_use = 1;
  // The swap from 1 to 0 succeeds once, so of two racing calls one returns and the other throws.
  if (!releaseflag.compare_exchange_strong(in_use, 0, std::memory_order_acq_rel)) {
    throw foundation::Fault("[BUG]多次归还");
  }
}

// --- Group ------------------------------------------------------------------------------------

bool MultiGroupTaskSignGroup::Add(const SignRecPtr& rec) {
  std::lock_guard lock(mu_);
  for (const SignRecPtr& r : list_) {
    if (r->id == rec->id) return false;
  }
  list_.push_back(rec);
  return true;
}

void MultiGroupTaskSignGroup::Remove(const GroupKey& id) {
  std::lock_guard lock(mu_);
  // An execution already under way works on its own copy of the list and may still call the
  // removed callback.
  std::erase_if(list_, [&](const SignRecPtr& r) { return r->id == id; });
}

int MultiGroupTaskSignGroup::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(list_.size());
}

int MultiGroupTaskSignGroup::Execute(std::vector<std::any>& args) {
  std::int32_t idle = 0;
  // A flag, not the mutex, keeps executions apart: a callback that executes its own group again
  // gets -1 instead of deadlocking.
  if (!dispflag_.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
    std::lock_guard lock(mu_);
    if (foundation::Now().Sub(lastdisp_t_) > kBlockedReportAfter) {
      const std::string text =
          foundation::Sprintf("[%s][警告]信号组[%v]逻辑执行堵塞, lastdispinfo:%s\r\n",
                              foundation::NowString(), groupid_, lastdispstr_);
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
    return -1;
  }
  // The flag returns to 0 however the callbacks end, faults included.
  struct Done {
    std::atomic<std::int32_t>& flag;
    ~Done() { flag.store(0, std::memory_order_release); }
  } done{dispflag_};

  std::vector<SignRecPtr> signals;
  {
    std::lock_guard lock(mu_);
    lastdisp_t_ = foundation::Now();
    lastdispstr_ = foundation::Sprintf("[%s]task:%d, groupid:%v\r\n", foundation::NowString(),
                                       foundation::CurrentTaskID(), groupid_);
    // Copied so that callbacks can add or remove signals of this group without deadlock; such
    // changes show from the next execution on.
    signals = list_;
  }
  int n = 0;
  for (const SignRecPtr& rec : signals) {
    {
      std::lock_guard lock(mu_);
      // Written before the call, so the last line of a blockage report names the callback that is
      // still running.
      lastdispstr_ += foundation::Sprintf("  ->[%s]key:%v\r\n", foundation::NowString(), rec->id);
    }
    // A record with an empty callback still counts. A callback that throws ends the run, and those
    // after it are not called.
    if (rec->cb) rec->cb(args);
    ++n;
  }
  return n;
}

// --- Signals of a pool ------------------------------------------------------------------------

TaskSignals::TaskSignals(MultiGroupTask& pool) : pool_(pool), tables_(std::make_shared<Tables>()) {
  // Captures the tables rather than this, so the counter never touches the TaskSignals object.
  pool_.SetSignalCounts([tables = tables_] {
    std::lock_guard lock(tables->mu);
    return std::pair<int, int>(static_cast<int>(tables->signGroupMap.size()),
                               static_cast<int>(tables->signMap.size()));
  });
}

TaskSignals::~TaskSignals() { pool_.SetSignalCounts({}); }

// Takes the tables' mutex itself, so callers must not hold it. The returned pointer keeps the
// group alive even if it is erased meanwhile.
std::shared_ptr<MultiGroupTaskSignGroup> TaskSignals::Tables::FindGroup(
    const GroupKey& groupid) const {
  std::lock_guard lock(mu);
  auto it = signGroupMap.find(groupid);
  return it == signGroupMap.end() ? nullptr : it->second;
}

bool TaskSignals::SignRegister(const GroupKey& id, const GroupKey& groupid, SignalCallBack cb) {
  auto rec = std::make_shared<MultiGroupTaskSignRec>();
  rec->id = id;
  rec->groupid = groupid;
  rec->cb = std::move(cb);
  std::shared_ptr<MultiGroupTaskSignGroup> group;
  {
    std::lock_guard lock(tables_->mu);
    // The id is claimed before the group is looked up, so a refused duplicate leaves no empty
    // group behind.
    if (!tables_->signMap.try_emplace(id, rec).second) {
      rec->Release();
      return false;
    }
    auto& slot = tables_->signGroupMap[groupid];
    if (!slot) slot = std::make_shared<MultiGroupTaskSignGroup>(groupid);
    group = slot;
  }
  group->Add(rec);
  return true;
}

bool TaskSignals::SignUnRegister(const GroupKey& id) {
  SignRecPtr rec;
  {
    std::lock_guard lock(tables_->mu);
    auto it = tables_->signMap.find(id);
    if (it == tables_->signMap.end()) return false;
    rec = it->second;
    tables_->signMap.erase(it);
  }
  std::shared_ptr<MultiGroupTaskSignGroup> group = tables_->FindGroup(rec->groupid);
  if (!group) return false;
  group->Remove(id);
  // With 0, a trigger still queued finds no group and ends without calling done; otherwise the
  // emptied group stays and done gets 0.
  if (config_remove_flag == 0 && group->Count() == 0) {
    std::lock_guard lock(tables_->mu);
    tables_->signGroupMap.erase(rec->groupid);
  }
  return true;
}

bool TaskSignals::SignTrigger(const GroupKey& groupid, Completion done,
                              std::vector<std::any> args) {
  if (!tables_->FindGroup(groupid)) return false;
  auto run = [tables = tables_, groupid, done = std::move(done),
              args = std::move(args)]() mutable {
    // The group may have been cleaned away while the trigger waited.
    std::shared_ptr<MultiGroupTaskSignGroup> group = tables->FindGroup(groupid);
    if (!group) return;
    const int n = group->Execute(args);
    // The count is -1 when Execute was turned away.
    if (done) done(group->groupid(), n);
  };
  // A refused post (pool stopped, queue full) drops this trigger, as a lost task would.
  (void)pool_.PostTaskFunc(groupid, std::move(run));
  // True means only that the group existed when the trigger was made, not that its callbacks ran.
  return true;
}

int TaskSignals::SignCount() const {
  std::lock_guard lock(tables_->mu);
  return static_cast<int>(tables_->signMap.size());
}

int TaskSignals::SignGroupCount() const {
  std::lock_guard lock(tables_->mu);
  return static_cast<int>(tables_->signGroupMap.size());
}

void TaskSignals::CleanUseless() {
  std::lock_guard lock(tables_->mu);
  std::erase_if(tables_->signGroupMap, [](const auto& entry) { return entry.second->Count() == 0; });
}

}  // namespace runtime
