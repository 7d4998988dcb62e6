#pragma once
// BlockCounter: a counting semaphore that limits how many users hold a resource at once.
// A token taken with BeginUse2 comes as a BlockItem that records who took it and when, so
// that String() can report the current holders (a database connection puts its current query
// in the item's debug text). Every operation is safe from any thread.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/time_text.h"

namespace foundation {

class BlockCounter;

// One token held through BeginUse2. The holder gives it back with EndUse, once.
class BlockItem {
 public:
  std::uint64_t id() const { return id_; }
  const std::string& callstack() const { return callstack_; }
  const Time& beginT() const { return beginT_; }
  void SetDebugInfo(std::string text);
  std::string DebugInfo() const;
  // Gives the owner its token back and leaves the owner's holder table.
  void EndUse();

 private:
  friend class BlockCounter;
  std::uint64_t id_ = 0;
  std::string callstack_;
  Time beginT_;
  BlockCounter* owner_ = nullptr;  // outlives its items
  mutable std::mutex mu_;          // guards debug_info_
  std::string debug_info_;
};

class BlockCounter {
 public:
  // n tokens, all free.
  explicit BlockCounter(int n);
  BlockCounter(const BlockCounter&) = delete;
  BlockCounter& operator=(const BlockCounter&) = delete;

  BlockCounter& ConfigID(std::string id);
  const std::string& Id() const { return id_; }

  // Takes a token, waiting while none is free.
  void BeginUse();
  // Takes a token when one is free; false at once otherwise.
  bool TryBeginUse();
  // Gives a token back. A token given back that was never taken is ignored.
  void EndUse();
  // Takes a token (waiting as BeginUse), then records the caller's stack and the time.
  std::shared_ptr<BlockItem> BeginUse2();
  int UseCnt() const;
  // "max:%d, block cnt:%d\r\n", then the BeginUse2 holders, earliest first.
  std::string String() const;

 private:
  friend class BlockItem;
  void Forget(std::uint64_t id);

  std::string id_;
  const int max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  std::map<std::uint64_t, std::shared_ptr<BlockItem>> blockMap_;
};

}  // namespace foundation
