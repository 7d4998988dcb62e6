/*
 * Keeps each trail as a linked list of shared nodes, newest first, with its head in a thread-local
 * pointer. Entering a place pushes a node and leaving pops it, while Capture and Resume carry the
 * head over to the thread that runs queued work.
 */
#include "runtime/delivery_trail.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "foundation/gofmt.h"
#include "runtime/logger.h"

namespace runtime {

// Immutable once made, so a queued delivery shares its trail instead of copying it.
struct DeliveryTrail::Node {
  const void* at;
  std::string topic;
  Hops up;
  std::shared_ptr<const void> keep;
};

namespace {

thread_local DeliveryTrail::Hops t_trail;

constexpr auto kReportEvery = std::chrono::minutes(1);
constexpr std::size_t kReportPlaces = 1024;  // forgotten all at once beyond this

}  // namespace

DeliveryTrail::DeliveryTrail(const void* at, std::string_view topic,
                             std::shared_ptr<const void> keep) {
  for (const Node* n = t_trail.get(); n != nullptr; n = n->up.get()) {
    // Both must match: hub A with topic x, then A with y, is no loop; A with x again is.
    if (n->at == at && n->topic == topic) {
      loops_ = true;
      return;
    }
  }
  t_trail = std::make_shared<const Node>(Node{at, std::string(topic), t_trail, std::move(keep)});
}

DeliveryTrail::~DeliveryTrail() {
  // A refused entry pushed nothing, so it pops nothing. Entries must end in reverse order, on the
  // thread that made them.
  if (!loops_ && t_trail) t_trail = t_trail->up;
}

DeliveryTrail::Hops DeliveryTrail::Capture() { return t_trail; }

DeliveryTrail::Resume::Resume(Hops hops) : before_(std::exchange(t_trail, std::move(hops))) {}

DeliveryTrail::Resume::~Resume() { t_trail = std::move(before_); }

foundation::Error DeliveryTrail::Refuse(std::string_view what, std::string_view topic) {
  std::string text = foundation::Sprintf("投递成环, 已拒绝: %s 的主题[%s]收到了自己送出的数据",
                                         std::string(what), std::string(topic));
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point,
                  std::less<>>
      last;
  const auto now = std::chrono::steady_clock::now();
  bool report = false;
  {
    std::lock_guard lk(mu);
    // Clearing bounds the memory; every place then counts as fresh and may be logged again early.
    if (last.size() >= kReportPlaces) last.clear();
    auto [it, fresh] = last.try_emplace({std::string(what), std::string(topic)}, now);
    // A place logged at 0 s stays silent at 59 s and is logged again at 60 s.
    if (fresh || now - it->second >= kReportEvery) {
      it->second = now;
      report = true;
    }
  }
  if (report) Log()->Errf("%s", text);
  return foundation::Error{std::move(text), 0};
}

}  // namespace runtime
