#pragma once
// What keeps a file a user trusts us with whole: the files this process reads as sources are
// never opened as outputs (OpenOutputFile refuses them), and a file that replaces another is
// written under a temporary name and takes its name only once whole. Any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace foundation {

// The code of OpenOutputFile's refusal of a file held as a source.
inline constexpr int kOutputIsSource = 409;

// Holds a file this process reads from (a receiver's raw file being converted) as a source:
// while a hold lives, OpenOutputFile refuses the file, before O_TRUNC could empty it, so that
// no output whose name a pattern fills can empty or grow it. By identity (device and inode), so
// a link or another spelling of its name is refused too; the hold keeps the file open, so that
// its identity cannot pass to another file while held. Move-only.
class SourceFileHold {
 public:
  SourceFileHold() = default;
  // Holds the regular file at path (links followed); an empty hold when there is none.
  static SourceFileHold Of(const std::string& path);
  // Holds the regular file (or FIFO, or pipe) open at fd (on a descriptor of its own), so that
  // what is read from fd is the file held; an empty hold for anything else.
  static SourceFileHold OfOpen(int fd);
  SourceFileHold(SourceFileHold&& other) noexcept;
  SourceFileHold& operator=(SourceFileHold&& other) noexcept;
  SourceFileHold(const SourceFileHold&) = delete;
  SourceFileHold& operator=(const SourceFileHold&) = delete;
  ~SourceFileHold();

  bool Holds() const { return held_; }

 private:
  void Release();
  int fd_ = -1;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  bool held_ = false;
};

// Whether the file with this identity is held as a source.
bool IsHeldSource(std::uint64_t dev, std::uint64_t ino);
// Whether the folder entry (a link not followed) is a file held as a source: a file renamed
// onto the name would take its place.
bool IsHeldSource(const std::string& name);

// A file written whole or not at all. It is made beside its target under a temporary name
// (".part-<hex>-<target's base>", which IsPartialName knows, so that listings leave it out and
// file servers do not serve it), and takes the target's name only once written; dropped before
// that, it is removed. Its writer holds a lock on it while it lives, so that a process that
// ends before the file is whole (killed, say) leaves a temporary file nobody holds, which
// RemoveLeftPartials removes at the next start. A file it replaces keeps its read, write and run
// permission (no set-user or set-group id); a file under a free name is new and has the mode it
// was made with. Everything is done in the target's folder as opened at the start, so a folder
// swapped for a link meanwhile leads nowhere else. Move-only; the descriptor is the caller's to
// write.
class PartialFile {
 public:
  // mode: the permission of a new file (the umask applies). The folder is opened by name.
  static Result<PartialFile> Create(const std::string& target, unsigned mode);
  // The same in an open folder (its descriptor copied; O_PATH will do), target a name in it.
  static Result<PartialFile> CreateIn(int folder, std::string target, unsigned mode);
  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) = delete;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  int fd() const { return fd_; }
  // Closes it and renames it over the target, whatever is there (a link is replaced, never
  // followed); a file held as a source there is refused (kOutputIsSource).
  Status Replace();
  // Closes it and gives it the first free name of base_for(0), base_for(1), ... (names in the
  // target's folder; base_for(0) is normally the target), exclusively: a name somebody has (or
  // takes meanwhile) is never replaced, also where the file system has no hard links. The
  // number of the name taken.
  Result<std::uint64_t> KeepUnderFreeName(
      const std::function<std::string(std::uint64_t)>& base_for);

 private:
  PartialFile(int folder, int fd, int lock, std::string temp, std::string target);
  Status CloseFile();
  int dir_ = -1;
  int fd_ = -1;
  int lock_ = -1;  // the same open file as fd_, holding its lock until the name is settled
  std::string temp_;
  std::string target_;
};
// Whether a folder entry's name is a PartialFile's temporary name.
bool IsPartialName(std::string_view base);
// Removes the PartialFile temporary files in the folder and its subfolders (links not followed)
// that no living writer holds: those left by a process that ended before they were whole.
void RemoveLeftPartials(const std::string& folder);

}  // namespace foundation
