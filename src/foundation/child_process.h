#pragma once
// Children of this process. Each command runs under a keeper process that leads a process group
// of its own: everything the command starts, in the foreground or the background, is in that
// group, and the keeper ends the group as soon as this process ends, whatever way it ends
// (exit, a crash, SIGKILL). A run can also be ended at a time limit or by its owner.
//
// Keepers are started by one starter process, a copy of this process made as it starts, which
// lets go of every descriptor it had; later starts reach it through a socket. No copy of this
// process is made at a start, so none holds a socket this process has just closed (a listener
// closed for a reload frees its address at once), and the starter collects its keepers' ends,
// so nothing is left for this process to collect, even as the first process of its namespace.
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

// A program that never starts a command defines this, false, in a file of its own, and makes no
// starter as it starts: the starter is a fork of the whole program, and the program pays a
// copy-on-write fault for each page it writes after it. Left undefined, a program makes its
// starter before anything else. A start asked for all the same makes the starter then, a copy
// that lets go of the descriptors it was made with at once.
[[gnu::weak]] extern const bool kProgramStartsCommands;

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
  using Clock = std::chrono::steady_clock;
  Child(std::shared_ptr<ChildGroup> group, Clock::time_point requested)
      : group_(std::move(group)), requested_(requested) {}
  // Until the command ends, its limit (zero: none) runs out or stop (a descriptor; -1: none)
  // reads ready, when its group is ended. The limit counts from the start's request, not from
  // its return: starting may wait behind many others, and that wait is part of the run's time.
  // The error: "exit status N", "signal: <name>", the limit's, the owner's or the stop's end.
  Status Wait(std::chrono::milliseconds time_limit = {}, int stop = -1);
  // How the last Wait ended, for callers that tell these ends in words of their own.
  bool ended_at_limit() const { return ended_at_limit_; }
  bool stopped() const { return stopped_; }

 private:
  std::shared_ptr<ChildGroup> group_;
  Clock::time_point requested_;
  bool ended_at_limit_ = false;
  bool stopped_ = false;
};

// Starts argv[0] (looked up on PATH when it holds no "/") with argv as its arguments; the
// error when it cannot be started. The owner, when given, keeps the run's group.
Result<Child> StartChild(const std::vector<std::string>& argv, const ChildIO& io,
                         const std::shared_ptr<ChildGroups>& owner = {});

}  // namespace foundation
