#pragma once
// File, folder, path, outside-command and volume helpers. They keep no state of their own
// (except the start-up values, computed once) and may run on any thread. Every file an
// operation opens is closed on every way out of it. Platform errors come back as Go-style
// texts: "<op> <path>: <reason>".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/child_process.h"
#include "foundation/error.h"
#include "foundation/time_text.h"

namespace foundation {

// --- Start-up values --------------------------------------------------------------------------

inline constexpr std::string_view kPathSeparator = "/";
// "log/": the log folder, relative to the working folder.
const std::string& LogFolder();
// The absolute folder of the program file ("" when it can't be determined), computed once.
const std::string& ProgramFolder();

// --- Paths and names --------------------------------------------------------------------------

// The last element; "/" and "\" both separate; trailing separators ignored; "." for "";
// "/" for separators only.
std::string PathBase(std::string_view path);
// Without the extension: the text from the last "." after the last "/" ("\" doesn't count).
std::string DeleteFileNameExt(std::string_view path);
// PathBase without the text from its last ".".
std::string ExtractFileNameWithOutPathAndExt(std::string_view path);
// The folder part with "\" turned into "/", cleaned; "." when nothing is left.
std::string ExtractFilePath(std::string_view path);
// The non-empty parts joined with the path separator.
std::string CombineFilePath(std::span<const std::string_view> parts);
std::string CombineFilePath(std::initializer_list<std::string_view> parts);
// The absolute folder of the program file.
Result<std::string> GetExecuteFileDirectory();
// The program's folder (not the working folder); "" when it can't be determined.
std::string GetCurrentDirectory();

// --- Existence, folders and sizes -------------------------------------------------------------

bool FileIsExists(const std::string& path);
// true when it exists, false when the system says it doesn't, the error otherwise.
Result<bool> PathExists(const std::string& path);
// Makes the folder and all missing parents (0777); true also when it already exists.
bool ForceCreatePath(const std::string& folder);
// Makes the file's folder when missing.
Status ForceCreateFilePath(const std::string& file_name);
Result<std::int64_t> FileSize(const std::string& path);

struct FileEntry {
  std::string name;
  std::int64_t size = 0;
  bool is_dir = false;
  std::uint32_t mode = 0;  // st_mode
  Time mod_time;
};
// The folder's entries in the order the system lists them ("." and ".." left out).
Result<std::vector<FileEntry>> ReadDir(const std::string& folder);

// Volume sizes in bytes. JSON keys: "all", "used", "free".
struct DiskStatus {
  std::uint64_t All = 0;
  std::uint64_t Used = 0;                          // All - Free
  std::uint64_t Free = 0;                          // available to the calling user
  double FreePercent() const;                      // Free / All; 0 for a volume of size 0
  std::string FreePercentStr(int decimals) const;  // "12.50 %"
};
Result<DiskStatus> DiskUsage(const std::string& path);

// --- Size texts -------------------------------------------------------------------------------

// "1.00 KB " (two decimals, trailing blank) in the largest unit it exceeds, else "%d B".
std::string HumanFilesizeU(std::uint64_t n);
// "10M", "1.5G", "2KB", "100", "0x10"... as bytes (1024-based); 0 for what can't be read.
std::int64_t SizeStrToSize(std::string_view text);

// --- Reading and writing ----------------------------------------------------------------------

// A count of bytes (or lines) and the error that ended the operation early, if any; the count
// is kept on failure (e.g. the bytes written before a short write).
struct IOResult {
  std::int64_t n = 0;
  Status status;
  bool ok() const { return status.has_value(); }
};

// write(2) until every byte is taken, retried on EINTR. `n` counts what reached the file also
// when it stopped early; `err` is then errno, or 0 when a write took nothing.
struct FdWrite {
  std::size_t n = 0;
  int err = 0;
  bool stopped = false;
};
FdWrite WriteFd(int fd, std::span<const std::uint8_t> bytes);
// Whether the open file has lost its last name (deleted from under its writer, say by a disk
// clean-up): what is written to it is lost when it closes, and its space is freed only then.
// One fstat; false when that fails.
bool FdUnlinked(int fd);
// What OpenOutputFile takes besides regular files and character devices: nothing more (files
// whose bytes must stay in the folder: logs, recordings), or pipes and FIFOs too (an output the
// user named to stream elsewhere, "-obsfile >(gzip > o.gz)").
enum class OutputKinds { kFiles, kFilesAndPipes };
// Opens a file to write (open's flags and mode, close-on-exec) without ever waiting at the
// open: a socket, folder or block device at the name is refused, a regular file or a character
// device taken, a pipe or FIFO only with kFilesAndPipes and only while it has a reader (ENXIO
// else); the descriptor then blocks as usual. A file (or FIFO) held as a source is refused. A
// link at the name is followed unless flags hold O_NOFOLLOW.
Result<int> OpenOutputFile(const std::string& name, int flags, unsigned mode,
                           OutputKinds kinds = OutputKinds::kFiles);
// When fd has lost its last name (FdUnlinked), opens name again (its folder made first) with
// OpenOutputFile and puts that descriptor in fd's place: true then, false when fd still
// has its name. On a failure fd is left as it was.
Result<bool> ReopenIfUnlinked(int& fd, const std::string& name, int flags, unsigned mode);

// A descriptor, or (fd -1) the errno that refused it.
struct FdOpen {
  int fd = -1;  // the caller's to close
  int err = 0;
};
// Opens name ("/"-separated, taken relative to the folder root; "" or "/" is root itself) with
// open(2)'s flags (close-on-exec added) without ever leaving root: each component is opened
// from the folder reached before it, so a folder swapped for a link after any earlier check
// of the name leads nowhere else. A link is followed only while it stays below root: one whose
// text is absolute or climbs above root fails with EXDEV, more than 40 with ELOOP.
FdOpen OpenBeneath(const std::string& root, std::string_view name, int flags);
// The folder name (opened with O_PATH) beneath root as OpenBeneath opens it, its missing
// folders made (0777) each inside the one opened before it.
FdOpen OpenFolderBeneath(const std::string& root, std::string_view name);
// The same walk done a component at a time with openat(O_NOFOLLOW) and readlinkat, for a
// kernel without openat2 (OpenBeneath falls back on it by itself); same answers.
FdOpen OpenBeneathByWalk(const std::string& root, std::string_view name, int flags);

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens a name to read (close-on-exec) without waiting at the open, as ReadFile does below;
// the descriptor then blocks as usual.
Result<int> OpenToRead(const std::string& path);

// ReadFile, ReadFileBlockBufOffset and the sources of AppendAllFile and CopyFile open their
// name without waiting on it: a FIFO with no writer reads as empty at once, where a plain open
// would wait, silent, until a writer came.
Result<std::string> ReadFile(const std::string& path);

// The block supplier gives a fresh block whose size is the most one read may fill; the
// handler gets it shrunk to the bytes read and may keep it. Reading goes through a 4096-byte
// buffer, so with 1024-byte blocks every block but the last is full. A handler answering
// false ends the read without counting that block. n: the bytes handed over and kept.
using BlockSupplier = std::function<std::vector<std::uint8_t>()>;
using BlockHandler = std::function<bool(std::vector<std::uint8_t>&& block)>;
IOResult ReadFileBlockBufOffset(const std::string& path, std::int64_t offset,
                                const BlockHandler& handler, const BlockSupplier& supplier);
// The same from a file already open (its position moved, the descriptor left open); path
// only names it in errors.
IOResult ReadFdBlockBufOffset(int fd, const std::string& path, std::int64_t offset,
                              const BlockHandler& handler, const BlockSupplier& supplier);

// handler(line number from 0, line without LF / CR LF) -> keep going; the line is valid only
// during the call. A line longer than 4096 bytes comes in pieces, each counted as a line.
// n: the number of lines handed over and accepted.
using LineHandler = std::function<bool(int line_no, std::string_view line)>;
IOResult ReadPerLine(std::istream& reader, const LineHandler& handler);
IOResult ReadFileLine(const std::string& path, const LineHandler& handler);

// Opens (creating, 0666) for appending, writes all bytes, closes. "short write" when the
// system took fewer bytes.
IOResult AppendFile(const std::string& path, std::span<const std::uint8_t> bytes);
IOResult AppendFile(const std::string& path, std::string_view bytes);
// With make_folder, the file's folder is made first (its error returned with 0 bytes).
IOResult AppendFileEx(const std::string& path, std::span<const std::uint8_t> bytes,
                      bool make_folder);
// Appends the whole source file to the destination in blocks of 4096 bytes.
Status AppendAllFile(const std::string& dest_path, const std::string& src_path);
// Creates or empties the file (0666) and writes the bytes.
IOResult NewFileData(const std::string& path, std::span<const std::uint8_t> bytes);
IOResult NewFileData(const std::string& path, std::string_view bytes);
// Creates or empties the file and copies the reader into it in blocks of 1024 bytes.
IOResult NewFileFromReader(const std::string& path, std::istream& reader);
IOResult CopyFile(const std::string& src_path, const std::string& dest_path);
// Copies what is left to read of in into out, both open; the names are for the error texts.
IOResult CopyFd(int in, const std::string& in_name, int out, const std::string& out_name);

// --- Rotation and free names ------------------------------------------------------------------

// name.99 .. name.1 move one number up, then name becomes name.1 (at most 100 old copies).
Status CheckRotateFile(const std::string& name);

// The name when no file of that name exists, else the first free "folder/base.N.ext" (N from
// 1). The name returned is reserved: it is created empty with O_EXCL, so two callers never
// get the same name.
std::string NewFileNameIfExistsThenIncSN(const std::string& name);

// The name with a number before its extension, "folder/base.N.ext", as the free names above
// are made; the name itself for 0. Nothing is cleaned: only the text after the last "/"
// changes.
std::string NumberedName(const std::string& name, std::uint64_t n);

// A new, empty file opened for reading and writing (0666) under the name or the first free
// numbered name. Created with O_EXCL, so an existing file is never truncated.
struct CreatedFile {
  int fd = -1;  // the caller's to close
  std::string name;
};
Result<CreatedFile> CreateIfExistsThenRename(const std::string& name);

// chooser(best so far or "", candidate name, best's folder, candidate's folder) -> take it.
// on_error(subfolder, error) -> keep walking; without it errors in subfolders are skipped.
using FileChooser =
    std::function<bool(const FileEntry* best, const FileEntry& candidate,
                       const std::string& best_folder, const std::string& candidate_folder)>;
using WalkErrorHandler = std::function<bool(const std::string& folder, const Error& err)>;
// Walks folder from depth to max_depth - 1 and gives the chosen file's full path ("" when
// none), with the walk's error.
struct SearchResult {
  std::string path;
  Status status;
};
SearchResult SearchAFile(const std::string& folder, int depth, int max_depth,
                         const FileChooser& chooser, const WalkErrorHandler& on_error = {});

// --- Outside commands -------------------------------------------------------------------------
// Each runs "/bin/sh -c <command line>" and waits for its end. The error: it could not start,
// or "exit status N" / "signal: <name>". What a command starts ends with this process at the
// latest (child_process.h).

// No streams attached; ended at the limits' time limit, or by their owner.
Status ExecShell(const std::string& command_line, const RunLimits& limits = {});
Status ExecShellWithStdIO(const std::string& command_line);  // the program's own streams
Status ExecShellWithIO(const std::string& command_line, std::istream* in, std::ostream& out,
                       std::ostream& err);
// The standard output on success; on failure "异常:<error>, 错误输出:<standard error>".
Result<std::string> ExecShellOutput(const std::string& command_line);
// As ExecShellOutput for a program run with an argument list, no shell: argv[0] is looked up
// on PATH when it holds no "/", and no argument is read as shell syntax.
Result<std::string> ExecProgramOutput(const std::vector<std::string>& argv);

// --- Standard error ---------------------------------------------------------------------------

// Points the process's standard error (descriptor 2) at the open file, so that what the
// runtime itself writes there lands in the file. A copy of the original standard error is
// kept for RestoreStderr. On failure writes "Failed to redirect stderr to file: <err>" with
// the local date and time to standard error and ends the process with exit code 1.
void RedirectStderr(int fd);
// Points descriptor 2 back at the original standard error (after a RedirectStderr).
void RestoreStderr();

}  // namespace foundation
