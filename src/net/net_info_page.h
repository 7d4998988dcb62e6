#pragma once
// The status page of a network statistics record: the record page (JSON2TableRec) of its
// display values and the process's run time, with Chinese captions; callers may add members
// and captions through extend. Safe from any thread.
#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/super_value.h"
#include "net/http_server.h"
#include "net/net_info.h"

namespace net {

// The process-wide run-seconds value shown as "run-secs" (0 shows an empty text). Nothing in
// this layer advances it.
std::atomic<std::int64_t>& ProcessRunSecs();

// (captions, values), called before the page is written.
using NetInfoExtendFunc =
    std::function<void(foundation::SuperValue& captions, foundation::SuperValue& values)>;

void ResponseNetInfoEx(HttpResponseWriter* w, const QebNetInfo& info,
                       const NetInfoExtendFunc& extend);

}  // namespace net
