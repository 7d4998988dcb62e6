#include "runtime/fault.h"

#include <errno.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <typeinfo>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/time_text.h"
#include "runtime/logger.h"


// Defined with the throw hook (throw_hook.cpp).
extern "C" void nru_throw_hook_linked();

namespace runtime {
namespace {

constexpr int kMaxFrames = 64;

std::atomic<int>& DebugModeVar() {
  static std::atomic<int> mode{0};
  return mode;
}

std::atomic<std::uint32_t>& DumpCounter() {
  static std::atomic<std::uint32_t> counter{0};
  return counter;
}

// Stack of the most recent throw on this thread, filled by the throw hook below without
// allocating (a throw of std::bad_alloc must not need memory).
struct ThrowFrames {
  void* frames[kMaxFrames];
  int n = 0;
};
thread_local ThrowFrames t_last_throw;

void ThrowHookRecord() {
  ThrowFrames& t = t_last_throw;
  // Leave out this function, its C entry and the hook itself. The hook is found by name
  // rather than counted: optimised builds turn the C entry into a tail call, and counting
  // would then drop the faulting frame.
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  int first = std::min(n, 3);
  for (int i = 0; i < std::min(n, 6); ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr &&
        std::strcmp(info.dli_sname, "__cxa_throw") == 0) {
      first = i + 1;
      break;
    }
  }
  t.n = 0;
  for (int i = first; i < n; ++i) t.frames[t.n++] = frames[i];
}

// Load bias of the main program (the first object dl_iterate_phdr reports).
std::uintptr_t MainProgramBase() {
  static const std::uintptr_t base = [] {
    std::uintptr_t b = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
          return 1;
        },
        &b);
    return b;
  }();
  return base;
}

// The program's own file; dladdr may only know it by a relative first argument. Never
// destroyed: a worker still printing a fault's stack at exit reads it after static destruction.
std::string MainProgramPath() {
  static const std::string* const path = [] {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return new std::string(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string());
  }();
  return *path;
}

std::tm LocalNow() {
  std::tm tm{};
  foundation::LocalTm(std::time(nullptr), tm);
  return tm;
}

std::string NowText() {
  std::tm tm = LocalNow();
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string DateDigits() {
  std::tm tm = LocalNow();
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

void MakeFolder(const std::string& folder) {
  std::string path;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    path += folder[i];
    if (folder[i] == '/' || i + 1 == folder.size()) ::mkdir(path.c_str(), 0755);
  }
}

void Out(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

void Line(std::FILE* f, std::string_view first, std::string_view second) {
  std::string s(first);
  s += ' ';
  s += second;
  s += '\n';
  Out(f, s);
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The common dump steps. extra is appended to the file after the stack; fail_lines_to_out
// sends the failure lines to standard output (variants with a text) instead of stderr.
struct DumpSpec {
  std::string first_line;   // written before "========"
  std::string value;        // printed as the fault's value
  std::string extra;        // appended after the stack
  std::vector<std::pair<std::string, std::string>> extra_fail_lines;
  bool fail_lines_to_out = false;
};

// The failure lines, for a dump file that could not be opened or could not take the dump:
// the fault's value, stack and the variant's data then reach only the variant's stream.
void FailLines(const DumpSpec& spec, const std::string& stack, const std::string& reason) {
  std::FILE* f = spec.fail_lines_to_out ? stdout : stderr;
  Line(f, "存储异常文件失败:", reason);
  Line(f, "捕捉到的异常:", spec.value);
  Line(f, "异常堆栈信息:", stack);
  for (const auto& [a, b] : spec.extra_fail_lines) Line(f, a, b);
  std::fflush(f);
}

// Errno of the first write that failed, or 0; a write that took nothing counts as a full disk.
int WriteDumpPart(int fd, std::string_view text, int err) {
  if (err != 0) return err;
  const foundation::FdWrite w =
      foundation::WriteFd(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return !w.stopped ? 0 : w.err != 0 ? w.err : ENOSPC;
}

void WriteDump(const DumpSpec& spec, const std::string& stack) {
  std::uint32_t n = DumpCounter().fetch_add(1) + 1;
  std::string folder = LogFolder();
  MakeFolder(folder);
  std::string name = DumpFileName(folder, n);
  auto opened = foundation::OpenOutputFile(name, O_WRONLY | O_CREAT | O_APPEND, 0660);
  if (!opened) {
    FailLines(spec, stack, opened.error().text);
    return;
  }
  const int fd = *opened;
  Line(stdout, "存储异常到文件: ", name);
  int err = WriteDumpPart(fd, spec.first_line + "\r\n========\r\n", 0);
  Out(stdout, "has error\n");
  Out(stdout, spec.value + "\n");
  Out(stdout, "debug stack output:\n");
  err = WriteDumpPart(fd, stack, err);
  Out(stdout, stack);
  if (!spec.extra.empty()) err = WriteDumpPart(fd, spec.extra, err);
  std::fflush(stdout);
  const char* op = "write";
  if (::close(fd) != 0 && err == 0 && errno != EINTR) {
    err = errno;
    op = "close";
  }
  // The line above named a file that does not hold the fault: whatever only the file would
  // have kept (the variant's data) must still leave the process.
  if (err != 0) {
    FailLines(spec, stack, foundation::Sprintf("%s %s: %s", op, name, std::strerror(err)));
  }
}

std::string HexSpaced(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
    s += ' ';
  }
  return s;
}

// Fatal-error file state; touched only by SetFatalRec/DeferFatalRec, one call at a time.
struct FatalRec {
  int fd = -1;
  int saved_stderr = -1;
};
FatalRec& Fatal() {
  static FatalRec rec;
  return rec;
}

void RedirectStderr(int fd) {
  std::fflush(stderr);
  std::cerr.flush();
  if (::dup2(fd, STDERR_FILENO) < 0) {
    std::tm tm{};
    foundation::LocalTm(std::time(nullptr), tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string msg = std::string(when) + "Failed to redirect stderr to file: " +
                      std::strerror(errno) + "\n";
    WriteAll(STDERR_FILENO, msg);
    std::exit(1);
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGABRT:
      return "SIGABRT: abort";
    default:
      return "signal";
  }
}

void FatalSignalHandler(int sig) {
  // Only async-signal-safe calls: write, backtrace (primed at install), raise.
  const char* name = SignalName(sig);
  WriteAll(STDERR_FILENO, "fatal error: unexpected signal\n[signal ");
  WriteAll(STDERR_FILENO, name);
  WriteAll(STDERR_FILENO, "]\n\n");
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // SA_RESETHAND restored the default action: re-raising ends the process as the
  // platform would (core dump, exit status of the signal).
  ::raise(sig);
}

}  // namespace

void SetDebugMode(int mode) { DebugModeVar().store(mode, std::memory_order_relaxed); }
int DebugMode() { return DebugModeVar().load(std::memory_order_relaxed); }

bool FaultCaptureEnabled() { return true; }

std::vector<std::string> NameOffsets(const std::string& module,
                                     std::span<const std::uintptr_t> offsets) {
  std::vector<std::string> names(offsets.size());
  // An argument list, no shell: a module's file name is any text a folder may hold, quotes and
  // shell syntax included.
  std::vector<std::string> args = {"addr2line", "-C", "-f", "-p", "-e", module};
  for (const std::uintptr_t offset : offsets) {
    args.push_back(foundation::Sprintf("0x%x", static_cast<std::uint64_t>(offset)));
  }
  auto out = foundation::ExecProgramOutput(args);
  if (!out) return names;
  std::string_view rest = *out;
  for (std::size_t k = 0; k < names.size() && !rest.empty(); ++k) {
    const std::size_t eol = rest.find('\n');
    std::string_view text = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!text.empty() && !text.starts_with("??")) names[k] = std::string(text);
  }
  return names;
}

CallStack CallStack::Capture(int skip) {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  CallStack cs;
  int first = 1 + skip;  // leave out Capture itself
  if (n > first) cs.frames_.assign(frames + first, frames + n);
  return cs;
}

std::string CallStack::Text() const {
  // Return addresses are resolved per module with one addr2line run each, as addresses less
  // the module's load bias: its offset in a position-independent module, the address itself in
  // a program linked at a fixed address (whose first byte is not at 0, so dladdr's base would
  // be wrong). dladdr's symbol names are the fallback when addr2line has nothing.
  struct Frame {
    std::string module;
    std::uintptr_t offset = 0;
    std::string text;
  };
  std::vector<Frame> frames(frames_.size());
  const std::uintptr_t main_base = MainProgramBase();
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    Dl_info info{};
    link_map* map = nullptr;
    auto addr = reinterpret_cast<std::uintptr_t>(frames_[i]);
    if (::dladdr1(frames_[i], &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
      frames[i].text = foundation::Sprintf("%p", static_cast<const void*>(frames_[i]));
      continue;
    }
    const std::uintptr_t base = map->l_addr;
    frames[i].module = base == main_base ? MainProgramPath() : (info.dli_fname ? info.dli_fname : "");
    frames[i].offset = addr - base - 1;  // inside the call, not after it
    if (info.dli_sname) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      frames[i].text = status == 0 && demangled ? demangled : info.dli_sname;
      std::free(demangled);
    } else {
      frames[i].text = foundation::Sprintf("%p in %s", static_cast<const void*>(frames_[i]),
                                           frames[i].module);
    }
  }
  std::vector<std::string> modules;
  for (const Frame& f : frames) {
    if (!f.module.empty() && std::find(modules.begin(), modules.end(), f.module) == modules.end()) {
      modules.push_back(f.module);
    }
  }
  for (const std::string& module : modules) {
    std::vector<std::uintptr_t> offsets;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].module != module) continue;
      offsets.push_back(frames[i].offset);
      index.push_back(i);
    }
    const std::vector<std::string> names = NameOffsets(module, offsets);
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (!names[k].empty()) frames[index[k]].text = names[k];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    out += foundation::Sprintf("%2d# %s\n", static_cast<int>(i), frames[i].text);
  }
  return out;
}

std::string GetCallStack() { return CallStack::Capture(1).Text(); }

std::string FaultText(const std::exception_ptr& fault) {
  if (!fault) return "";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (const foundation::Error& e) {
    return e.text;
  } catch (...) {
    return "unknown fault";
  }
}

CallStack LastThrowStack() {
  // Names the hook's object file, so that a link always takes it from the library: a sanitizer
  // runtime linked into the program defines the throw symbol itself, and the hook would
  // otherwise never be needed.
  nru_throw_hook_linked();
  ThrowFrames& t = t_last_throw;
  if (t.n == 0) return CallStack::Capture(1);
  CallStack cs(std::vector<void*>(t.frames, t.frames + t.n));
  t.n = 0;
  return cs;
}

// A fault's text and a caller's data often quote what a peer sent (a decoded request path, a
// name): a dump lies in the log folder and its lines are shown on the terminal, so both are
// masked and made one line as every log message is.
namespace {
std::string Sealed(std::string text) {
  SealLogMessage(text);
  return text;
}
}  // namespace

void PanicHandler(const std::exception_ptr& fault) {
  if (!fault) return;
  DumpSpec spec;
  spec.value = Sealed(FaultText(fault));
  spec.first_line = spec.value;
  WriteDump(spec, LastThrowStack().Text());
}

void PanicHandlerWithDebugString(const std::exception_ptr& fault, std::string_view text) {
  if (!fault) return;
  DumpSpec spec;
  spec.value = Sealed(FaultText(fault));
  spec.first_line = spec.value;
  const std::string data = Sealed(std::string(text));
  spec.extra = "\n数据:" + data;
  spec.extra_fail_lines.emplace_back("数据:", data);
  spec.fail_lines_to_out = true;
  WriteDump(spec, LastThrowStack().Text());
}

void PanicHandlerWithDebugBuf(const std::exception_ptr& fault, std::string_view text,
                              std::span<const std::uint8_t> bytes) {
  if (!fault) return;
  std::string hex = HexSpaced(bytes);
  DumpSpec spec;
  spec.value = Sealed(FaultText(fault));
  spec.first_line = "[" + NowText() + "]" + spec.value;
  const std::string info = Sealed(std::string(text));
  spec.extra = "\n信息:" + info + "\n数据:" + hex;
  spec.extra_fail_lines.emplace_back("信息:", info);
  spec.extra_fail_lines.emplace_back("数据:", hex);
  spec.fail_lines_to_out = true;
  WriteDump(spec, LastThrowStack().Text());
}

void PanicHandlerWithPrint(const std::exception_ptr& fault) {
  if (!fault) return;
  Out(stdout, foundation::Sprintf("err:%v, stack:%v\n", Sealed(FaultText(fault)),
                                  LastThrowStack().Text()));
  std::fflush(stdout);
}

void PanicHandlerCallBack(const std::exception_ptr& fault,
                          const std::function<void(const std::exception_ptr&)>& callback) {
  if (!fault) return;
  if (callback) callback(fault);
}

void StartGuardedTask(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] { GuardedCall(fn); }).detach();
}

std::uint32_t DumpCount() { return DumpCounter().load(); }

std::string DumpFileName(std::string_view folder, std::uint32_t n) {
  return foundation::Sprintf("%s%s-%d-%d-%s-dump.log", folder, ProgramName(),
                             static_cast<int>(::getpid()), n, DateDigits());
}

std::string GetRecFatalFile(std::string_view folder) {
  return foundation::Sprintf("%s%s-%d-%s-fatal-dump.log", folder, ProgramName(),
                             static_cast<int>(::getpid()), DateDigits());
}

std::string LogFolder() { return "log/"; }

std::string ProgramName() {
  std::string_view arg0 = program_invocation_name ? program_invocation_name : "";
  if (auto slash = arg0.find_last_of('/'); slash != std::string_view::npos) {
    arg0.remove_prefix(slash + 1);
  }
  if (auto dot = arg0.find_last_of('.'); dot != std::string_view::npos) {
    arg0 = arg0.substr(0, dot);
  }
  return std::string(arg0);
}

foundation::Status SetFatalRec(std::string_view path) {
  FatalRec& rec = Fatal();
  if (rec.fd >= 0) return foundation::Fail("已经开启！");
  if (rec.saved_stderr < 0) rec.saved_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::string file(path);
  if (file.empty()) {
    MakeFolder(LogFolder());
    file = GetRecFatalFile(LogFolder());
  }
  auto fd = foundation::OpenOutputFile(file, O_RDWR | O_CREAT | O_APPEND, 0660);
  if (!fd) return foundation::Fail(fd.error());
  rec.fd = *fd;
  RedirectStderr(*fd);
  InstallFatalSignalHandlers();
  return {};
}

void DeferFatalRec() {
  FatalRec& rec = Fatal();
  if (rec.fd < 0) return;
  RedirectStderr(rec.saved_stderr);
  ::close(rec.fd);
  rec.fd = -1;
}

void InstallFatalSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* prime[2];
    ::backtrace(prime, 2);  // loads the unwinder now, not inside the handler
    struct sigaction sa {};
    sa.sa_handler = FatalSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(SIGSEGV, &sa, nullptr);
    ::sigaction(SIGABRT, &sa, nullptr);
  });
}

}  // namespace runtime

// Called by the throw hook (throw_hook.cpp) before every throw.
extern "C" void nru_record_throw_stack() { runtime::ThrowHookRecord(); }
