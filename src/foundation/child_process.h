#pragma once
// Children of this process. Each command runs under a keeper process that leads a process group
// of its own: everything the command starts, in the foreground or the background, is in that
// group, and the keeper ends the group as soon as this process ends, whatever way it ends
// (exit, a crash, SIGKILL). A run can also be ended at a time limit or by its owner.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace foundation {

struct ChildGroup;

// Signals this process ignores for its own sake, so that a write past the file-size limit or to
// a pipe whose reader went away fails and is told instead of ending it unheard. Every program it
// starts gets their defaults back: there they end the program as they end any ("yes | head").
inline constexpr int kIgnoredByTheHostOnly[] = {SIGPIPE, SIGXFSZ};

// The runs of one owner (a plug-in, say), so that it can end them together. Shared by the owner
// and its runs; thread-safe.
class ChildGroups {
 public:
  // Ends the runs still going and what ended runs left in the background; a run started
  // afterwards is ended as it starts.
  void EndAll();
  // Keeps the group until its keeper has ended; false, and nothing kept, once EndAll has run.
  bool Keep(std::shared_ptr<ChildGroup> group);

 private:
  std::mutex mu_;
  bool ended_ = false;
  std::vector<std::shared_ptr<ChildGroup>> groups_;
};

// How long a run may take (zero: no limit) and the owner that may end it (none: only the end of
// this process does).
struct RunLimits {
  std::chrono::milliseconds time_limit{0};
  std::shared_ptr<ChildGroups> owner;
};

// Which of the child's standard streams to connect and how; nothing else of this process's
// descriptors reaches it.
struct ChildIO {
  int in = -1;           // descriptor for the child's 0, -1: /dev/null
  int out = -1;          // for 1
  int err = -1;          // for 2
  bool inherit = false;  // keep the program's own streams
};

// A started command. Wait once, from one thread.
class Child {
 public:
  explicit Child(std::shared_ptr<ChildGroup> group) : group_(std::move(group)) {}
  // Until the command ends or its limit (zero: none) runs out, when its group is ended. The
  // error: "exit status N", "signal: <name>", the limit's or the owner's end.
  Status Wait(std::chrono::milliseconds time_limit = {});

 private:
  std::shared_ptr<ChildGroup> group_;
};

// Starts argv[0] (looked up on PATH when it holds no "/") with argv as its arguments; the
// error when it cannot be started. The owner, when given, keeps the run's group.
Result<Child> StartChild(const std::vector<std::string>& argv, const ChildIO& io,
                         const std::shared_ptr<ChildGroups>& owner = {});

}  // namespace foundation
