#pragma once
// Which group's task the calling thread is running, for an owner whose release may come from a
// task of its own group.
#include "runtime/workers.h"

namespace runtime {

// Whether the calling thread is inside a task of the group key (of any pool): such a task
// must return before anything queued behind it in its group can run, so it may not wait for
// one of them.
bool RunningTaskOf(const GroupKey& key);

}  // namespace runtime
