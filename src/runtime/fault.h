#pragma once
// Fault capture: guards that catch every exception escaping a piece of work, write a dump
// file (log/<program>-<pid>-<n>-<yyyymmdd>-dump.log) with the fault's text and the call
// stack of the throw, announce it on standard output and let the process go on.
// Faults that are not exceptions (SIGSEGV, SIGABRT) end the process after their stack has
// been written to standard error, which SetFatalRec can point at a file.
// All functions are safe from any thread unless a comment says otherwise.
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace runtime {

// Process-wide diagnostics switch. At 1 the worker pools keep the posting stack of every
// task and a short begin/end history per group (cheap: raw addresses, rendered on demand).
// Set once at start by the program entry; read everywhere without a lock.
void SetDebugMode(int mode);
int DebugMode();

// The fault-capture switch: on for the whole run (nothing turns it off). While on, the
// guarded places catch faults; off, a fault ends the process.
bool FaultCaptureEnabled();

// A call stack taken as raw return addresses. Capturing costs a stack walk and no symbol
// lookup; Text() resolves names (slow, spawns addr2line) and is meant for dumps and status.
class CallStack {
 public:
  CallStack() = default;
  explicit CallStack(std::vector<void*> frames) : frames_(std::move(frames)) {}
  // skip: frames of the caller's own helpers to leave out besides Capture itself.
  static CallStack Capture(int skip = 0);
  bool empty() const { return frames_.empty(); }
  std::string Text() const;

 private:
  std::vector<void*> frames_;
};

// Names code offsets in one module (the program or a library, by its file name) as
// "function at file:line" through addr2line, one text per offset; an offset it cannot name,
// or a module it cannot read, gives an empty text.
std::vector<std::string> NameOffsets(const std::string& module,
                                     std::span<const std::uintptr_t> offsets);

// The calling task's call stack as text, the same kind of text the guards write.
std::string GetCallStack();

// The text of a caught fault: what() for std::exception, the text for a thrown string,
// a fixed description for anything else.
std::string FaultText(const std::exception_ptr& fault);

// The stack of the most recent throw on this thread (taken when the exception was thrown,
// so it shows the faulting frames); the catch site's stack when none was recorded.
CallStack LastThrowStack();

// The guards. Each takes the caught fault (std::current_exception() inside catch (...));
// a null fault does nothing. The fault's text and a caller's text are written as a log message
// is (SealLogMessage): masked, one line, bounded.
// PanicHandler: dump file with value, "========" and stack; announcements on standard
// output; failure to open the dump goes to standard error.
void PanicHandler(const std::exception_ptr& fault);
// As PanicHandler; the dump also carries the caller's text (failure lines on stdout).
void PanicHandlerWithDebugString(const std::exception_ptr& fault, std::string_view text);
// As PanicHandler; the dump starts with the time and carries a text and the bytes in hex.
void PanicHandlerWithDebugBuf(const std::exception_ptr& fault, std::string_view text,
                              std::span<const std::uint8_t> bytes);
// Prints "err:<value>, stack:<stack>" to standard output only.
void PanicHandlerWithPrint(const std::exception_ptr& fault);
// Hands the fault to the callback, prints nothing.
void PanicHandlerCallBack(const std::exception_ptr& fault,
                          const std::function<void(const std::exception_ptr&)>& callback);

// Runs work under a guard: true when it ended normally, false when a fault was caught and
// handed to handler. With fault capture off the fault propagates.
template <class Work, class Handler>
bool GuardedCallWith(Work&& work, Handler&& handler) {
  if (!FaultCaptureEnabled()) {
    std::forward<Work>(work)();
    return true;
  }
  try {
    std::forward<Work>(work)();
    return true;
  } catch (...) {
    std::forward<Handler>(handler)(std::current_exception());
    return false;
  }
}

// Runs work under PanicHandler.
template <class Work>
bool GuardedCall(Work&& work) {
  return GuardedCallWith(std::forward<Work>(work),
                         [](const std::exception_ptr& e) { PanicHandler(e); });
}

// Starts fn as a new detached thread guarded by PanicHandler.
void StartGuardedTask(std::function<void()> fn);

// Number of the dump file the next fault gets minus one (faults dumped so far).
std::uint32_t DumpCount();

// The dump-file name for sequence number n at the current local date, in folder.
std::string DumpFileName(std::string_view folder, std::uint32_t n);

// The default fatal-error file name in folder: <program>-<pid>-<yyyymmdd>-fatal-dump.log.
std::string GetRecFatalFile(std::string_view folder);

// The log folder ("log/" below the working folder) and the program name (file name of the
// first process argument without folder and extension).
std::string LogFolder();
std::string ProgramName();

// Points standard error (fd 2 and std::cerr/stderr) at the file at path (appending,
// created 0660), so that everything written there, fatal reports included, lands in it.
// An empty path uses GetRecFatalFile(LogFolder()). A second call before DeferFatalRec
// fails with "已经开启！". Not thread-safe against DeferFatalRec: called one at a time.
[[nodiscard]] foundation::Status SetFatalRec(std::string_view path);
// Closes the fatal-error file and points standard error back where it was. No-op when
// none is open.
void DeferFatalRec();

// Installs the SIGSEGV/SIGABRT handlers: the signal and the stack go to standard error,
// then the default action ends the process. Idempotent; SetFatalRec installs them too.
void InstallFatalSignalHandlers();

}  // namespace runtime
