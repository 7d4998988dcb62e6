#include "foundation/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/output_guard.h"

extern char** environ;

namespace foundation {
namespace {

constexpr std::size_t kBufSize = 4096;
constexpr double kKB = 1024.0;
constexpr double kMB = kKB * 1024;
constexpr double kGB = kMB * 1024;
constexpr double kTB = kGB * 1024;

std::string ErrnoText(int e) { return std::strerror(e); }

Error PathError(std::string_view op, std::string_view path, int e) {
  return Error{Sprintf("%s %s: %s", op, path, ErrnoText(e)), 0};
}

Result<int> OpenFile(const std::string& path, int flags, mode_t mode = 0666) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Fail(PathError("open", path, errno));
  }
}

// Opens a name without waiting on it: open(2) of a FIFO with no peer would wait for one, with
// no word, for as long as none comes. The descriptor then blocks as usual, so a FIFO with a
// writer is read as it comes, and one without reads as empty.
Result<int> OpenNoWait(const std::string& path, int flags, mode_t mode = 0666) {
  auto fd = OpenFile(path, flags | O_NONBLOCK, mode);
  if (!fd || (flags & O_NONBLOCK) != 0) return fd;
  const int fl = ::fcntl(*fd, F_GETFL);
  if (fl < 0 || ::fcntl(*fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(*fd);
    return Fail(PathError("open", path, err));
  }
  return fd;
}

// read(2) retried on EINTR; -1 with errno on failure.
ssize_t ReadSome(int fd, void* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Writes everything; the count written and the error when the system stopped taking bytes.
IOResult WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  const FdWrite w = WriteFd(fd, bytes);
  IOResult res;
  res.n = static_cast<std::int64_t>(w.n);
  if (w.stopped) {
    res.status = Fail(w.err != 0 ? PathError("write", path, w.err) : Error{"short write", 0});
  }
  return res;
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool LExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Go's lexical path cleaning on "/"-separated paths.
std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view elem = p.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::optional<double> ParseFloatText(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> ParseIntText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

Result<FileEntry> StatEntry(const std::string& full, std::string name) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return Fail(PathError("lstat", full, errno));
  FileEntry e;
  e.name = std::move(name);
  e.size = st.st_size;
  e.is_dir = S_ISDIR(st.st_mode);
  e.mode = st.st_mode;
  e.mod_time = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, Zone::Local());
  return e;
}

// The folder, base and extension of a name for numbered candidates "folder/base.N.ext".
struct NameParts {
  std::string folder;
  std::string base;
  std::string ext;
};
NameParts SplitName(const std::string& name) {
  NameParts p;
  p.folder = ExtractFilePath(name) + "/";
  p.base = ExtractFileNameWithOutPathAndExt(name);
  const std::string no_ext = DeleteFileNameExt(name);
  p.ext = name.substr(no_ext.size());
  return p;
}

// Creates the name, or the first free numbered name, with O_EXCL: a file that exists (or
// appears meanwhile) is never opened, so nobody's file is truncated.
struct Attempt {
  int fd = -1;
  std::string name;
  Status status;
};
// claim(candidate) takes a name that must not exist yet, exclusively: a descriptor (or 0 when
// it gives none), or the failure with errno set, EEXIST when somebody has the name.
template <class Claim>
Attempt ClaimFree(const std::string& name, const Claim& claim) {
  if (!LExists(name)) {
    auto fd = claim(name);
    if (fd) return {*fd, name, {}};
    if (errno != EEXIST) return {-1, name, Fail(fd.error())};
  }
  const NameParts parts = SplitName(name);
  for (std::uint64_t i = 1;; ++i) {
    std::string cand = parts.folder + parts.base + "." + std::to_string(i) + parts.ext;
    if (LExists(cand)) continue;
    auto fd = claim(cand);
    if (fd) return {*fd, std::move(cand), {}};
    if (errno != EEXIST) return {-1, std::move(cand), Fail(fd.error())};
  }
}
Attempt CreateFree(const std::string& name) {
  return ClaimFree(name, [](const std::string& cand) {
    return OpenFile(cand, O_RDWR | O_CREAT | O_EXCL);
  });
}

// --- Outside commands ---------------------------------------------------------------------

// How every shell command runs.
std::vector<std::string> ShellArgs(const std::string& command_line) {
  return {"/bin/sh", "-c", command_line};
}

int StderrCopy(bool make) {
  static std::mutex mu;
  static int saved = -1;
  std::lock_guard lk(mu);
  if (make && saved < 0) saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  return saved;
}

}  // namespace

FdWrite WriteFd(int fd, std::span<const std::uint8_t> bytes) {
  FdWrite w;
  while (w.n < bytes.size()) {
    const ssize_t r = ::write(fd, bytes.data() + w.n, bytes.size() - w.n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      w.err = r < 0 ? errno : 0;
      w.stopped = true;
      break;
    }
    w.n += static_cast<std::size_t>(r);
  }
  return w;
}

bool FdUnlinked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

namespace {

// The identities of the files held as sources; a file held twice is held until both let go.
struct SourceRegistry {
  std::mutex mu;
  std::multiset<std::pair<std::uint64_t, std::uint64_t>> held;

  bool Holds(const struct stat& st) {
    std::lock_guard lk(mu);
    return held.contains({static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino)});
  }
};

// Never destroyed: holds live in plug-ins that the process keeps until its very end.
SourceRegistry& Sources() {
  static SourceRegistry* const r = new SourceRegistry;
  return *r;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> OpenToRead(const std::string& path) { return OpenNoWait(path, O_RDONLY); }

SourceFileHold SourceFileHold::OfOpen(int fd) {
  SourceFileHold h;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))) {
    return h;
  }
  // A descriptor of its own: the hold outlives the caller's, for as long as the file's blocks
  // are kept.
  h.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (h.fd_ < 0) return h;
  h.dev_ = static_cast<std::uint64_t>(st.st_dev);
  h.ino_ = static_cast<std::uint64_t>(st.st_ino);
  h.held_ = true;
  std::lock_guard lk(Sources().mu);
  Sources().held.emplace(h.dev_, h.ino_);
  return h;
}

SourceFileHold SourceFileHold::Of(const std::string& path) {
  if (path.empty()) return {};
  auto fd = OpenNoWait(path, O_RDONLY);
  if (!fd) return {};
  SourceFileHold h = OfOpen(*fd);
  ::close(*fd);
  return h;
}

SourceFileHold::SourceFileHold(SourceFileHold&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_),
      held_(std::exchange(other.held_, false)) {}

SourceFileHold& SourceFileHold::operator=(SourceFileHold&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

SourceFileHold::~SourceFileHold() { Release(); }

void SourceFileHold::Release() {
  if (!std::exchange(held_, false)) return;
  {
    std::lock_guard lk(Sources().mu);
    auto& held = Sources().held;
    if (const auto it = held.find({dev_, ino_}); it != held.end()) held.erase(it);
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool IsHeldSource(std::uint64_t dev, std::uint64_t ino) {
  std::lock_guard lk(Sources().mu);
  return Sources().held.contains({dev, ino});
}

bool IsHeldSource(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Sources().Holds(st);
}

namespace {

constexpr std::string_view kPartialPrefix = ".part-";

// The status of a folder entry, its link followed when follow; false with errno set.
bool EntryStat(int dir, const std::string& name, struct stat& st, bool follow) {
  return ::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// Renames from to to in the folder unless to exists (EEXIST then). Where the system or the file
// system has no such rename (EINVAL, ENOSYS), the name is taken by an exclusive create and the
// file renamed over that placeholder: a name somebody has is never replaced either way, and no
// hard link is needed (vfat, exFAT and many SMB mounts have none).
bool RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  int placeholder = -1;
  do {
    placeholder = ::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (placeholder < 0 && errno == EINTR);
  if (placeholder < 0) return false;
  ::close(placeholder);
  if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return true;
  const int err = errno;
  ::unlinkat(dir, to.c_str(), 0);
  errno = err;
  return false;
}

// The folder part of a name ("" for none) and its last element.
std::pair<std::string, std::string> SplitFolder(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {"", name};
  return {name.substr(0, slash + 1), name.substr(slash + 1)};
}

}  // namespace

// Only the names PartialFile makes: a user's own ".part-notes.txt" is neither hidden nor
// removed as a left temporary file.
bool IsPartialName(std::string_view base) {
  constexpr std::size_t kTagEnd = kPartialPrefix.size() + 16;
  if (!base.starts_with(kPartialPrefix) || base.size() <= kTagEnd + 1 || base[kTagEnd] != '-') {
    return false;
  }
  return std::all_of(base.begin() + kPartialPrefix.size(), base.begin() + kTagEnd,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

PartialFile::PartialFile(int folder, int fd, int lock, std::string temp, std::string target)
    : dir_(folder), fd_(fd), lock_(lock), temp_(std::move(temp)), target_(std::move(target)) {}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      lock_(std::exchange(other.lock_, -1)),
      temp_(std::exchange(other.temp_, {})),
      target_(std::move(other.target_)) {}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty() && dir_ >= 0) ::unlinkat(dir_, temp_.c_str(), 0);
  if (lock_ >= 0) ::close(lock_);
  if (dir_ >= 0) ::close(dir_);
}

Result<PartialFile> PartialFile::Create(const std::string& target, unsigned mode) {
  const auto [folder, base] = SplitFolder(target);
  const std::string open_as = folder.empty() ? std::string(".") : folder;
  const Fd dir(::open(open_as.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(PathError("open", open_as, errno));
  return CreateIn(dir.get(), base, mode);
}

Result<PartialFile> PartialFile::CreateIn(int folder, std::string target, unsigned mode) {
  Fd dir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return Fail(PathError("open", target, errno));
  for (int attempt = 0;; ++attempt) {
    // The base is cut so that the temporary name stays within a folder entry's length.
    std::random_device random;
    const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
    std::string temp = std::string(kPartialPrefix) + fmt::format("{:016X}", tag) + "-" +
                       target.substr(0, std::min<std::size_t>(target.size(), 200));
    int fd = -1;
    do {
      fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return Fail(PathError("open", temp, errno));
    }
    Fd file(fd);
    // The lock lives on a copy of the descriptor, so that it holds from here until the name is
    // settled, past the close of the one written.
    Fd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (lock.get() < 0) return Fail(PathError("open", temp, errno));
    // Another start's clean-up may have taken the file between its making and its lock: it is
    // then gone (or going), and another name is made.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || FdUnlinked(fd)) {
      if (attempt < 8) continue;
      return Fail(Sprintf("open %s: removed while being made", temp));
    }
    return PartialFile(dir.release(), file.release(), lock.release(), std::move(temp),
                       std::move(target));
  }
}

Status PartialFile::CloseFile() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Fail(PathError("close", temp_, errno));
  return {};
}

Status PartialFile::Replace() {
  if (temp_.empty()) return Fail(Sprintf("rename %s: already done", target_));
  struct stat old {};
  // Who may read, write and run it, never a set-id bit: the new bytes are not the ones the
  // owner marked to run with the owner's rights.
  if (fd_ >= 0 && EntryStat(dir_, target_, old, true) && S_ISREG(old.st_mode) &&
      ::fchmod(fd_, old.st_mode & 0777) != 0) {
    return Fail(PathError("chmod", temp_, errno));
  }
  if (auto st = CloseFile(); !st) return st;
  if (EntryStat(dir_, target_, old, false) && S_ISREG(old.st_mode) &&
      IsHeldSource(static_cast<std::uint64_t>(old.st_dev),
                   static_cast<std::uint64_t>(old.st_ino))) {
    return Fail(Sprintf("rename %s: is the source file being read", target_), kOutputIsSource);
  }
  if (::renameat(dir_, temp_.c_str(), dir_, target_.c_str()) != 0) {
    return Fail(PathError("rename", target_, errno));
  }
  temp_.clear();
  return {};
}

Result<std::uint64_t> PartialFile::KeepUnderFreeName(
    const std::function<std::string(std::uint64_t)>& base_for) {
  if (temp_.empty()) return Fail(Sprintf("rename %s: already done", target_));
  if (auto st = CloseFile(); !st) return Fail(st.error());
  for (std::uint64_t n = 0;; ++n) {
    const std::string cand = base_for(n);
    struct stat st {};
    if (EntryStat(dir_, cand, st, false)) continue;
    if (RenameNoReplace(dir_, temp_, cand)) {
      temp_.clear();
      return n;
    }
    if (errno != EEXIST) return Fail(PathError("rename", cand, errno));
  }
}

namespace {

// Folders deeper than this are not looked into for left temporary files.
constexpr int kMaxPartialDepth = 32;

void RemoveLeftPartialsIn(int dir, int depth) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listed), ::closedir);
  if (!d) {
    ::close(listed);
    return;
  }
  std::vector<std::string> folders;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (!EntryStat(dir, name, st, false)) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(name);
      continue;
    }
    if (!IsPartialName(name) || !S_ISREG(st.st_mode)) continue;
    const Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A writer that lives holds its lock; one that ended let it go with its last descriptor.
    if (f.get() < 0 || ::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {};
    if (::fstat(f.get(), &held) == 0 && EntryStat(dir, name, st, false) &&
        held.st_dev == st.st_dev && held.st_ino == st.st_ino) {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
  if (depth >= kMaxPartialDepth) return;
  for (const auto& name : folders) {
    const Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() >= 0) RemoveLeftPartialsIn(sub.get(), depth + 1);
  }
}

}  // namespace

void RemoveLeftPartials(const std::string& folder) {
  const Fd dir(::open(folder.empty() ? "." : folder.c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) RemoveLeftPartialsIn(dir.get(), 0);
}

Result<int> OpenOutputFile(const std::string& name, int flags, unsigned mode,
                           OutputKinds kinds) {
  // Emptied only once known not to be a source: the open itself must not cut it.
  const bool truncate = (flags & O_TRUNC) != 0;
  auto opened = OpenNoWait(name, flags & ~O_TRUNC, static_cast<mode_t>(mode));
  if (!opened) return Fail(opened.error());
  Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", name, errno));
  // A FIFO with a reader would take the bytes away from the folder, and hold the writer once
  // the reader stops reading: taken only where the user named it to stream the output; a
  // device is left to the operator who named it (/dev/null).
  const bool pipe = S_ISFIFO(st.st_mode) && kinds == OutputKinds::kFilesAndPipes;
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !pipe) {
    return Fail(Sprintf("open %s: not a regular file", name));
  }
  if ((S_ISREG(st.st_mode) || pipe) && Sources().Holds(st)) {
    return Fail(Sprintf("open %s: is the source file being read", name), kOutputIsSource);
  }
  if (truncate && S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0) {
    return Fail(PathError("truncate", name, errno));
  }
  return fd.release();
}

namespace {

// The most links one name may pass through, as the kernel counts them.
constexpr int kMaxLinks = 40;

// One step of a name: a component, and whether the name goes on past it ("a/", "a/.", a
// link reached so), which asks for a folder there as the kernel does.
struct Step {
  std::string name;
  bool folder = false;
};

// The "/"-separated components of a name, "" and "." left out.
std::vector<Step> Components(std::string_view name) {
  std::vector<Step> out;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view c = name.substr(0, slash);
    if (!c.empty() && c != ".") {
      out.push_back(Step{std::string(c), false});
    } else if (!out.empty()) {
      out.back().folder = true;
    }
    if (slash == std::string_view::npos) break;
    if (!out.empty()) out.back().folder = true;
    name.remove_prefix(slash + 1);
  }
  // Only the last can end the name; the ones before are opened as folders anyway.
  return out;
}

FdOpen Refused(int err) { return FdOpen{-1, err}; }

}  // namespace

namespace {

// A name no open takes: a NUL ends it early (what comes before is not what was asked for) and
// one past the system's length is refused whole, by the kernel and the walk alike.
int UnfitName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return EINVAL;
  const auto start = name.find_first_not_of('/');
  if (start != std::string_view::npos && name.size() - start >= PATH_MAX) return ENAMETOOLONG;
  return 0;
}

}  // namespace

FdOpen OpenBeneath(const std::string& root, std::string_view name, int flags) {
  if (const int err = UnfitName(name)) return Refused(err);
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Refused(errno);
  const std::string rel = name.find_first_not_of('/') == std::string_view::npos
                              ? std::string(".")
                              : std::string(name.substr(name.find_first_not_of('/')));
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH;
  // The kernel answers EAGAIN when a rename elsewhere left it unsure a ".." stayed inside.
  for (int tries = 0; tries < 8; ++tries) {
    const long fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) return FdOpen{static_cast<int>(fd), 0};
    if (errno == EINTR || errno == EAGAIN) continue;
    // A kernel (or a sandbox) without openat2 answers ENOSYS, or EPERM from a filter. EXDEV
    // is also its answer for a link written as an absolute path, which the walk follows when
    // that path is inside root (and refuses as well when not).
    if (errno == ENOSYS || errno == EPERM || errno == EXDEV) break;
    return Refused(errno);
  }
  return OpenBeneathByWalk(root, name, flags);
}

namespace {

// The absolute paths that name root: where the folder held is now, and root as written.
std::vector<std::string> RootPaths(const std::string& root, int held) {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!p.empty() && p.front() == '/' && std::ranges::find(out, p) == out.end()) {
      out.push_back(std::move(p));
    }
  };
  char buf[PATH_MAX];
  const std::string proc = fmt::format("/proc/self/fd/{}", held);
  if (const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1); n > 0) {
    add(std::string(buf, static_cast<std::size_t>(n)));
  } else if (::realpath(root.c_str(), buf) != nullptr) {
    add(buf);
  }
  add(root);
  return out;
}

}  // namespace

FdOpen OpenFolderBeneath(const std::string& root, std::string_view name) {
  constexpr int kFolder = O_PATH | O_DIRECTORY;
  FdOpen got = OpenBeneath(root, name, kFolder);
  if (got.fd >= 0 || got.err != ENOENT) return got;
  // Made a component at a time, each in the folder opened (beneath root) just before it.
  std::string so_far;
  for (const Step& step : Components(name)) {
    const std::string next = so_far.empty() ? step.name : so_far + "/" + step.name;
    FdOpen here = OpenBeneath(root, next, kFolder);
    if (here.fd < 0 && here.err == ENOENT) {
      const FdOpen parent = OpenBeneath(root, so_far, kFolder);
      if (parent.fd < 0) return parent;
      const Fd in(parent.fd);
      if (::mkdirat(in.get(), step.name.c_str(), 0777) != 0 && errno != EEXIST) {
        return Refused(errno);
      }
      here = OpenBeneath(root, next, kFolder);
    }
    if (here.fd < 0) return here;
    ::close(here.fd);
    so_far = next;
  }
  return OpenBeneath(root, name, kFolder);
}

FdOpen OpenBeneathByWalk(const std::string& root, std::string_view name, int flags) {
  // The folders reached, root first: ".." steps back to the one held before, never above
  // root, and never through the file system's own "..".
  std::vector<std::unique_ptr<Fd>> folders;
  folders.push_back(std::make_unique<Fd>(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  if (folders.back()->get() < 0) return Refused(errno);
  if (const int err = UnfitName(name)) return Refused(err);
  std::vector<Step> todo = Components(name);
  std::reverse(todo.begin(), todo.end());  // taken from the back
  int links = 0;
  std::optional<std::vector<std::string>> root_path;  // found when an absolute link needs it
  while (!todo.empty()) {
    const Step step = std::move(todo.back());
    todo.pop_back();
    const std::string& c = step.name;
    if (c == "..") {
      if (folders.size() == 1) return Refused(EXDEV);
      folders.pop_back();
      continue;
    }
    const int at = folders.back()->get();
    const bool last = todo.empty();
    const int how = last ? flags | (step.folder ? O_DIRECTORY : 0) : O_PATH | O_DIRECTORY;
    const int fd = ::openat(at, c.c_str(), how | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // With O_PATH the open takes a link itself instead of refusing it.
    const bool link_taken = fd >= 0 && (flags & O_PATH) != 0 && last &&
                            ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
    if (fd >= 0 && !link_taken) {
      if (last) return FdOpen{fd, 0};
      folders.push_back(std::make_unique<Fd>(fd));
      continue;
    }
    if (link_taken) ::close(fd);
    const int err = link_taken ? ELOOP : errno;
    if (err != ELOOP && err != ENOTDIR) return Refused(err);
    // Refused as a link: what it says is walked from here, below root as everything else.
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(at, c.c_str(), target, sizeof target);
    if (n < 0) return Refused(err);  // not a link: the open's own answer
    if (++links > kMaxLinks) return Refused(ELOOP);
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (text.empty()) return Refused(ENOENT);
    std::string_view rest = text;
    if (text.front() == '/') {
      // An absolute link is followed only where it names root or something below it, from
      // the root already held.
      if (!root_path) root_path = RootPaths(root, folders.front()->get());
      const auto below = std::find_if(root_path->begin(), root_path->end(), [&](const auto& p) {
        return p == "/" || text == p || (text.starts_with(p) && text[p.size()] == '/');
      });
      if (below == root_path->end()) return Refused(EXDEV);
      if (*below != "/") rest.remove_prefix(below->size());
      folders.resize(1);
    }
    std::vector<Step> more = Components(rest);
    // A link ending in "." or ".." names a folder; it stays the name's last component.
    if (more.empty()) continue;
    // "link/" asks for a folder wherever the link leads.
    if (step.folder) more.back().folder = true;
    todo.insert(todo.end(), more.rbegin(), more.rend());
  }
  // The name was root itself, or ended at a folder reached through ".." or a link.
  const int fd = ::openat(folders.back()->get(), ".", flags | O_CLOEXEC);
  return fd >= 0 ? FdOpen{fd, 0} : Refused(errno);
}

Result<bool> ReopenIfUnlinked(int& fd, const std::string& name, int flags, unsigned mode) {
  if (fd < 0 || !FdUnlinked(fd)) return false;
  if (auto st = ForceCreateFilePath(name); !st) return Fail(st.error());
  auto fresh = OpenOutputFile(name, flags, mode);
  if (!fresh) return Fail(fresh.error());
  ::close(fd);
  fd = *fresh;
  return true;
}

// --- Start-up values ----------------------------------------------------------------------------

const std::string& LogFolder() {
  static const std::string folder = "log/";
  return folder;
}

const std::string& ProgramFolder() {
  static const std::string folder = GetExecuteFileDirectory().value_or("");
  return folder;
}

// --- Paths and names ----------------------------------------------------------------------------

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
  if (path.empty()) return "/";
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string DeleteFileNameExt(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return std::string(path.substr(0, i));
  }
  return std::string(path);
}

std::string ExtractFileNameWithOutPathAndExt(std::string_view path) {
  std::string base = PathBase(path);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

std::string ExtractFilePath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const std::size_t cut = p.rfind('/');
  return CleanSlashPath(cut == std::string::npos ? std::string_view()
                                                 : std::string_view(p).substr(0, cut + 1));
}

std::string CombineFilePath(std::span<const std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out.append(kPathSeparator);
    out.append(part);
  }
  return out;
}

std::string CombineFilePath(std::initializer_list<std::string_view> parts) {
  return CombineFilePath(std::span<const std::string_view>(parts.begin(), parts.size()));
}

Result<std::string> GetExecuteFileDirectory() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  const std::string exe(buf.data(), static_cast<std::size_t>(n));
  return CleanSlashPath(std::string_view(exe).substr(0, exe.rfind('/') + 1));
}

std::string GetCurrentDirectory() { return ProgramFolder(); }

// --- Existence, folders and sizes ---------------------------------------------------------------

bool FileIsExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<bool> PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(PathError("stat", path, errno));
}

bool ForceCreatePath(const std::string& folder) {
  std::string partial;
  std::size_t i = 0;
  bool ok = true;
  while (i <= folder.size()) {
    const std::size_t slash = folder.find('/', i);
    const std::size_t end = slash == std::string::npos ? folder.size() : slash;
    partial = folder.substr(0, end);
    if (!partial.empty() && partial != "/") {
      ok = ::mkdir(partial.c_str(), 0777) == 0 || errno == EEXIST;
    }
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  if (!ok) return false;
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status ForceCreateFilePath(const std::string& file_name) {
  const std::string dir = ExtractFilePath(file_name);
  auto exists = PathExists(dir);
  if (exists && *exists) return {};
  if (!ForceCreatePath(dir)) return Fail(PathError("mkdir", dir, errno));
  return {};
}

Result<std::int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::vector<FileEntry>> ReadDir(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Fail(PathError("open", folder, errno));
  std::vector<FileEntry> out;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    auto e = StatEntry(prefix + std::string(name), std::string(name));
    if (e) out.push_back(std::move(*e));  // an entry gone meanwhile is left out
  }
  ::closedir(dir);
  return out;
}

double DiskStatus::FreePercent() const {
  return All == 0 ? 0.0 : static_cast<double>(Free) / static_cast<double>(All);
}

std::string DiskStatus::FreePercentStr(int decimals) const {
  return fmt::format("{:.{}f} %", FreePercent() * 100, decimals < 0 ? 0 : decimals);
}

Result<DiskStatus> DiskUsage(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail("invalid argument");
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail(PathError("statvfs", path, errno));
  DiskStatus d;
  d.All = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  d.Free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  d.Used = d.All - d.Free;
  return d;
}

// --- Size texts ---------------------------------------------------------------------------------

std::string HumanFilesizeU(std::uint64_t n) {
  const double v = static_cast<double>(n);
  if (v / kTB > 1) return Sprintf("%.2f TB ", v / kTB);
  if (v / kGB > 1) return Sprintf("%.2f GB ", v / kGB);
  if (v / kMB > 1) return Sprintf("%.2f MB ", v / kMB);
  if (v / kKB > 1) return Sprintf("%.2f KB ", v / kKB);
  return Sprintf("%d B", n);
}

std::int64_t SizeStrToSize(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() == 1) {
    auto v = ParseFloatText(text);
    return v ? static_cast<std::int64_t>(std::trunc(*v)) : 0;
  }
  if (text.back() == 'B' || text.back() == 'b') text.remove_suffix(1);
  double unit = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'G':
      case 'g':
        unit = kGB;
        break;
      case 'M':
      case 'm':
        unit = kMB;
        break;
      case 'K':
      case 'k':
        unit = kKB;
        break;
      default:
        break;
    }
  }
  if (unit > 0) {
    auto v = ParseFloatText(text.substr(0, text.size() - 1));
    return v ? static_cast<std::int64_t>(std::trunc(*v * unit)) : 0;
  }
  return ParseIntText(text).value_or(0);
}

// --- Reading and writing ------------------------------------------------------------------------

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenToRead(path);
  if (!fd) return Fail(fd.error());
  Fd f(*fd);
  std::string out;
  std::array<char, kBufSize> buf;
  for (;;) {
    const ssize_t r = ReadSome(f.get(), buf.data(), buf.size());
    if (r < 0) return Fail(PathError("read", path, errno));
    if (r == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(r));
  }
}

IOResult ReadFileBlockBufOffset(const std::string& path, std::int64_t offset,
                                const BlockHandler& handler, const BlockSupplier& supplier) {
  auto fd = OpenToRead(path);
  if (!fd) return IOResult{0, Fail(fd.error())};
  const Fd f(*fd);
  return ReadFdBlockBufOffset(f.get(), path, offset, handler, supplier);
}

IOResult ReadFdBlockBufOffset(int fd, const std::string& path, std::int64_t offset,
                              const BlockHandler& handler, const BlockSupplier& supplier) {
  IOResult res;
  // A failed seek must not silently read the file again from byte 0.
  if (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
    res.status = Fail(PathError("seek", path, errno));
    return res;
  }
  // One 4096-byte buffer in front of the file: a block is served from what the buffer holds,
  // the buffer is refilled with one read of the file when empty, and a block at least as
  // large as the buffer is read straight from the file.
  std::vector<std::uint8_t> buf(kBufSize);
  std::size_t r = 0;
  std::size_t w = 0;
  for (;;) {
    std::vector<std::uint8_t> block = supplier();
    std::size_t got = 0;
    if (!block.empty()) {
      if (r == w) {
        if (block.size() >= buf.size()) {
          const ssize_t n = ReadSome(fd, block.data(), block.size());
          if (n < 0) {
            res.status = Fail(PathError("read", path, errno));
            return res;
          }
          if (n == 0) break;
          got = static_cast<std::size_t>(n);
        } else {
          const ssize_t n = ReadSome(fd, buf.data(), buf.size());
          if (n < 0) {
            res.status = Fail(PathError("read", path, errno));
            return res;
          }
          if (n == 0) break;
          r = 0;
          w = static_cast<std::size_t>(n);
        }
      }
      if (got == 0) {
        got = std::min(block.size(), w - r);
        std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(r), got, block.begin());
        r += got;
      }
    }
    block.resize(got);
    if (!handler(std::move(block))) break;
    res.n += static_cast<std::int64_t>(got);
  }
  return res;
}

IOResult ReadPerLine(std::istream& reader, const LineHandler& handler) {
  IOResult res;
  std::string buf;
  buf.reserve(kBufSize);
  std::size_t start = 0;  // first unconsumed byte of buf
  bool eof = false;
  for (;;) {
    // A whole line in the buffer?
    const std::size_t nl = buf.find('\n', start);
    std::string_view line;
    std::size_t consumed = 0;
    if (nl != std::string::npos) {
      line = std::string_view(buf).substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      consumed = nl + 1 - start;
    } else if (buf.size() - start >= kBufSize) {
      // A line longer than the buffer goes in pieces; a CR at the cut waits for its LF.
      line = std::string_view(buf).substr(start, kBufSize);
      if (line.back() == '\r') line.remove_suffix(1);
      consumed = line.size();
    } else if (eof) {
      if (buf.size() == start) return res;
      line = std::string_view(buf).substr(start);
      consumed = line.size();
    } else {
      buf.erase(0, start);
      start = 0;
      const std::size_t have = buf.size();
      buf.resize(kBufSize);
      reader.read(buf.data() + have, static_cast<std::streamsize>(kBufSize - have));
      const auto n = static_cast<std::size_t>(reader.gcount());
      buf.resize(have + n);
      if (reader.bad()) {
        res.status = Fail("read error");
        return res;
      }
      if (n == 0 || reader.eof()) eof = true;
      continue;
    }
    if (!handler(static_cast<int>(res.n), line)) return res;
    ++res.n;
    start += consumed;
  }
}

IOResult ReadFileLine(const std::string& path, const LineHandler& handler) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return IOResult{0, Fail(PathError("open", path, errno ? errno : ENOENT))};
  return ReadPerLine(in, handler);
}

namespace {

// One file under two names (the same name, a link or a symbolic link).
bool SameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Error SameFileError(std::string_view src_path, std::string_view dest_path) {
  return Error{Sprintf("copy %s to %s: same file", src_path, dest_path), 0};
}

}  // namespace

IOResult AppendFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto fd = OpenOutputFile(path, O_RDWR | O_CREAT | O_APPEND, 0666);
  if (!fd) return IOResult{0, Fail(fd.error())};
  Fd f(*fd);
  return WriteAll(f.get(), bytes, path);
}

IOResult AppendFile(const std::string& path, std::string_view bytes) {
  return AppendFile(path, AsBytes(bytes));
}

IOResult AppendFileEx(const std::string& path, std::span<const std::uint8_t> bytes,
                      bool make_folder) {
  if (make_folder) {
    if (auto st = ForceCreateFilePath(path); !st) return IOResult{0, st};
  }
  return AppendFile(path, bytes);
}

Status AppendAllFile(const std::string& dest_path, const std::string& src_path) {
  auto src = OpenToRead(src_path);
  if (!src) return Fail(src.error());
  Fd in(*src);
  auto dst = OpenOutputFile(dest_path, O_RDWR | O_CREAT | O_APPEND, 0666);
  if (!dst) return Fail(dst.error());
  Fd out(*dst);
  // Appended to itself, the file would be read as it grows and never reach its end.
  if (SameFile(in.get(), out.get())) return Fail(SameFileError(src_path, dest_path));
  std::array<std::uint8_t, kBufSize> buf;
  for (;;) {
    const ssize_t r = ReadSome(in.get(), buf.data(), buf.size());
    if (r < 0) return Fail(PathError("read", src_path, errno));
    if (r == 0) return {};
    auto w = WriteAll(out.get(), std::span(buf.data(), static_cast<std::size_t>(r)), dest_path);
    if (!w.ok()) return w.status;
  }
}

IOResult NewFileData(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto fd = OpenOutputFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!fd) return IOResult{0, Fail(fd.error())};
  Fd f(*fd);
  return WriteAll(f.get(), bytes, path);
}

IOResult NewFileData(const std::string& path, std::string_view bytes) {
  return NewFileData(path, AsBytes(bytes));
}

IOResult NewFileFromReader(const std::string& path, std::istream& reader) {
  IOResult res;
  auto fd = OpenOutputFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!fd) {
    res.status = Fail(fd.error());
    return res;
  }
  Fd f(*fd);
  std::array<char, 1024> buf;
  for (;;) {
    reader.read(buf.data(), buf.size());
    const auto n = static_cast<std::size_t>(reader.gcount());
    if (n > 0) {
      auto w = WriteAll(f.get(), AsBytes(std::string_view(buf.data(), n)), path);
      res.n += w.n;
      if (!w.ok()) {
        res.status = w.status;
        return res;
      }
    }
    if (reader.bad()) {
      res.status = Fail("read error");
      return res;
    }
    if (n == 0 || reader.eof()) return res;
  }
}

IOResult CopyFile(const std::string& src_path, const std::string& dest_path) {
  IOResult res;
  auto src = OpenToRead(src_path);
  if (!src) {
    res.status = Fail(src.error());
    return res;
  }
  Fd in(*src);
  // A folder opens like a file but fails at its first read, when the destination would have
  // been emptied already.
  if (struct stat st{}; ::fstat(in.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    res.status = Fail(PathError("read", src_path, S_ISDIR(st.st_mode) ? EISDIR : errno));
    return res;
  }
  // Emptied only once known not to be the source, which would be lost before it was read.
  auto dst = OpenOutputFile(dest_path, O_RDWR | O_CREAT, 0666);
  if (!dst) {
    res.status = Fail(dst.error());
    return res;
  }
  Fd out(*dst);
  if (SameFile(in.get(), out.get())) {
    res.status = Fail(SameFileError(src_path, dest_path));
    return res;
  }
  // A device (a serial port, /dev/null) has nothing to empty and refuses to be truncated.
  struct stat st {};
  if (::fstat(out.get(), &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(out.get(), 0) != 0)) {
    res.status = Fail(PathError("truncate", dest_path, errno));
    return res;
  }
  return CopyFd(in.get(), src_path, out.get(), dest_path);
}

IOResult CopyFd(int in, const std::string& in_name, int out, const std::string& out_name) {
  IOResult res;
  std::array<std::uint8_t, 32 * 1024> buf;
  for (;;) {
    const ssize_t r = ReadSome(in, buf.data(), buf.size());
    if (r < 0) {
      res.status = Fail(PathError("read", in_name, errno));
      return res;
    }
    if (r == 0) return res;
    auto w = WriteAll(out, std::span(buf.data(), static_cast<std::size_t>(r)), out_name);
    res.n += w.n;
    if (!w.ok()) {
      res.status = w.status;
      return res;
    }
  }
}

// --- Rotation and free names --------------------------------------------------------------------

Status CheckRotateFile(const std::string& name) {
  if (!LExists(name)) return {};
  int errcnt = 0;
  std::string last_err;
  // The older copies present, found with one read of the folder: a start-up with a few logs
  // costs a few renames, not a hundred look-ups per log.
  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? name : name.substr(slash + 1)) + ".";
  std::vector<int> present;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view entry(e->d_name);
      if (entry.size() <= prefix.size() || entry.substr(0, prefix.size()) != prefix) continue;
      const std::string_view digits = entry.substr(prefix.size());
      int n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Only the names the rotation itself makes: 1..99 without leading zeros or signs.
      if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 99 ||
          digits != std::to_string(n)) {
        continue;
      }
      present.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(present.begin(), present.end(), std::greater<>());
  for (const int n : present) {
    const std::string from = name + "." + std::to_string(n);
    const std::string to = name + "." + std::to_string(n + 1);
    // A copy that vanished was rotated by another process sharing the folder: nothing lost.
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      ++errcnt;
      last_err = Sprintf("rename %s %s: %s", from, to, ErrnoText(errno));
    }
  }
  if (errcnt > 0) {
    const std::string msg =
        Sprintf("[%s]CheckRotateFile, errcnt:%d, last err:%v\r\n", NowString(), errcnt, last_err);
    std::fputs(msg.c_str(), stderr);
  }
  const std::string to = name + ".1";
  if (::rename(name.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    return Fail(Sprintf("CheckRotateFile Rename: %s\n",
                        Sprintf("rename %s %s: %s", name, to, ErrnoText(errno))));
  }
  return {};
}

std::string NumberedName(const std::string& name, std::uint64_t n) {
  if (n == 0) return name;
  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string no_ext = DeleteFileNameExt(name);
  return folder + ExtractFileNameWithOutPathAndExt(name) + "." + std::to_string(n) +
         name.substr(no_ext.size());
}

std::string NewFileNameIfExistsThenIncSN(const std::string& name) {
  Attempt a = CreateFree(name);
  if (a.fd >= 0) ::close(a.fd);
  return a.name;
}

Result<CreatedFile> CreateIfExistsThenRename(const std::string& name) {
  Error last;
  for (int attempt = 0; attempt < 7; ++attempt) {
    Attempt a = CreateFree(name);
    if (a.fd >= 0) return CreatedFile{a.fd, std::move(a.name)};
    last = a.status.error();
  }
  return Fail(std::move(last));
}

namespace {

struct Walker {
  const FileChooser& chooser;
  const WalkErrorHandler& on_error;
  int max_depth;
  std::optional<FileEntry> best;
  std::string best_folder;
  bool stopped = false;

  Status Walk(const std::string& folder, int depth) {
    if (depth >= max_depth) return {};
    auto entries = ReadDir(folder);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      if (stopped) return {};
      if (e.is_dir) {
        const std::string sub = folder + e.name + "/";
        auto st = Walk(sub, depth + 1);
        if (!st && on_error && !on_error(sub, st.error())) {
          stopped = true;
          return {};
        }
      } else if (chooser(best ? &*best : nullptr, e, best_folder, folder)) {
        best = e;
        best_folder = folder;
      }
    }
    return {};
  }
};

}  // namespace

SearchResult SearchAFile(const std::string& folder, int depth, int max_depth,
                         const FileChooser& chooser, const WalkErrorHandler& on_error) {
  const std::string top = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
  Walker w{chooser, on_error, max_depth, std::nullopt, {}, false};
  SearchResult res;
  res.status = w.Walk(top, depth);
  if (w.best) res.path = w.best_folder + w.best->name;
  return res;
}

// --- Outside commands ---------------------------------------------------------------------------

Status ExecShell(const std::string& command_line, const RunLimits& limits) {
  auto child = StartChild(ShellArgs(command_line), ChildIO{}, limits.owner);
  if (!child) return Fail(child.error());
  return child->Wait(limits.time_limit);
}

Status ExecShellWithStdIO(const std::string& command_line) {
  std::fflush(stdout);
  std::fflush(stderr);
  ChildIO io;
  io.inherit = true;
  auto child = StartChild(ShellArgs(command_line), io);
  if (!child) return Fail(child.error());
  return child->Wait();
}

namespace {

// Runs argv with its input from in (none: /dev/null) and its two outputs into out and err.
Status ExecWithIO(const std::vector<std::string>& argv, std::istream* in, std::ostream& out,
                  std::ostream& err) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pair[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(Sprintf("pipe: %s", ErrnoText(errno)));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(Sprintf("pipe: %s", ErrnoText(errno)));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  // The input goes through a socket pair so that a child that stops reading gives EPIPE
  // (send with MSG_NOSIGNAL) instead of killing this process with SIGPIPE.
  if (in && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Fail(Sprintf("socketpair: %s", ErrnoText(errno)));
  }
  Fd in_child(in_pair[0]), in_parent(in_pair[1]);

  ChildIO io{in_child.get(), out_w.get(), err_w.get(), false};
  auto child = StartChild(argv, io);
  if (!child) return Fail(child.error());
  ::close(out_w.release());
  ::close(err_w.release());
  if (in_child.get() >= 0) ::close(in_child.release());

  std::jthread feeder;
  if (in) {
    feeder = std::jthread([in, fd = in_parent.release()] {
      std::array<char, kBufSize> buf;
      bool open = true;
      while (open) {
        in->read(buf.data(), buf.size());
        const auto n = static_cast<std::size_t>(in->gcount());
        for (std::size_t sent = 0; sent < n;) {
          const ssize_t s = ::send(fd, buf.data() + sent, n - sent, MSG_NOSIGNAL);
          if (s < 0 && errno == EINTR) continue;
          if (s <= 0) {
            open = false;
            break;
          }
          sent += static_cast<std::size_t>(s);
        }
        if (n == 0 || !*in) break;
      }
      ::close(fd);
    });
  }

  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::ostream* sinks[2] = {&out, &err};
  int open_count = 2;
  std::array<char, kBufSize> buf;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t r = ReadSome(fds[i].fd, buf.data(), buf.size());
      if (r > 0) {
        sinks[i]->write(buf.data(), r);
      } else {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  if (feeder.joinable()) feeder.join();
  return child->Wait();
}

Result<std::string> OutputOf(const std::vector<std::string>& argv) {
  std::ostringstream out;
  std::ostringstream err;
  auto st = ExecWithIO(argv, nullptr, out, err);
  if (!st) return Fail(Sprintf("异常:%s, 错误输出:%s", st.error().text, err.str()));
  return out.str();
}

}  // namespace

Status ExecShellWithIO(const std::string& command_line, std::istream* in, std::ostream& out,
                       std::ostream& err) {
  return ExecWithIO(ShellArgs(command_line), in, out, err);
}

Result<std::string> ExecShellOutput(const std::string& command_line) {
  return OutputOf(ShellArgs(command_line));
}

Result<std::string> ExecProgramOutput(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no program to run");
  return OutputOf(argv);
}

// --- Standard error -----------------------------------------------------------------------------

void RedirectStderr(int fd) {
  StderrCopy(true);
  std::fflush(stderr);
  if (::dup2(fd, STDERR_FILENO) < 0) {
    const int e = errno;
    const Time now = Now();
    const std::string msg = now.Format("2006/01/02 15:04:05 ") +
                            Sprintf("Failed to redirect stderr to file: %v\n", ErrnoText(e));
    (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    std::exit(1);
  }
}

void RestoreStderr() {
  const int saved = StderrCopy(false);
  if (saved < 0) return;
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
}

}  // namespace foundation
