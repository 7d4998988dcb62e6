/*
 * Limits how many callers hold a resource at once: a count of free tokens sits under a mutex, and
 * waiters sleep on a condition variable until a return raises the count. The tracked path takes
 * its token first, then builds an item with a stack and a start time and files it in a table by
 * id. Ending the item returns the token and drops the entry. The report copies the table under the
 * lock and formats it afterwards, so the text work holds up no user.
 */
#include "foundation/semaphore.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <boost/stacktrace.hpp>

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"

namespace foundation {

void BlockItem::SetDebugInfo(std::string text) {
  std::lock_guard lock(mu_);
  debug_info_ = std::move(text);
}

std::string BlockItem::DebugInfo() const {
  std::lock_guard lock(mu_);
  return debug_info_;
}

// The token goes back first, so a report taken between the two calls can still list this holder.
void BlockItem::EndUse() {
  owner_->EndUse();
  owner_->Forget(id_);
}

BlockCounter::BlockCounter(int n) : max_(n), free_(n) {}

BlockCounter& BlockCounter::ConfigID(std::string id) {
  id_ = std::move(id);
  return *this;
}

void BlockCounter::BeginUse() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return free_ > 0; });
  --free_;
}

bool BlockCounter::TryBeginUse() {
  std::lock_guard lock(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void BlockCounter::EndUse() {
  {
    std::lock_guard lock(mu_);
    // More returns than takes would grow the semaphore past its size; such a return is a
    // caller's bug and must not let an extra holder in.
    if (free_ >= max_) return;
    ++free_;
  }
  cv_.notify_one();
}

std::shared_ptr<BlockItem> BlockCounter::BeginUse2() {
  BeginUse();
  auto item = std::make_shared<BlockItem>();
  item->id_ = NewObjectDNA64();
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  item->callstack_ = stack.str();
  // Read after the wait in BeginUse, so the time shown is when the holding began.
  item->beginT_ = Now();
  item->owner_ = this;
  std::lock_guard lock(mu_);
  blockMap_[item->id_] = item;
  return item;
}

void BlockCounter::Forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  blockMap_.erase(id);
}

int BlockCounter::UseCnt() const {
  std::lock_guard lock(mu_);
  return max_ - free_;
}

std::string BlockCounter::String() const {
  std::vector<std::shared_ptr<BlockItem>> holders;
  int used = 0;
  {
    std::lock_guard lock(mu_);
    used = max_ - free_;
    for (const auto& [id, item] : blockMap_) holders.push_back(item);
  }
  std::sort(holders.begin(), holders.end(),
            [](const auto& a, const auto& b) { return a->beginT().Before(b->beginT()); });
  std::string out = Sprintf("max:%d, block cnt:%d\r\n", max_, used);
  for (const auto& h : holders) {
    out += Sprintf("id:%d, start block time:%s, debuginfo:%s, callstack:\r\n%s\r\n\r\n", h->id(),
                   DateTimeString2(h->beginT()), h->DebugInfo(), h->callstack());
  }
  return out;
}

}  // namespace foundation
