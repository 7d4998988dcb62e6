#include "channels/comm_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "channels/comm_parse.h"
#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "foundation/url_escape.h"
#include "runtime/logger.h"

namespace channels {
namespace {

// Files are shared with the owner's group only, whichever channel made them.
constexpr mode_t kFileMode = 0660;
// A link at the output name is never followed: the channel writes only where it was pointed.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;

std::string MakeName(const std::string& pattern, bool utc, const FileTimeSource& clock) {
  foundation::Time t = clock ? clock() : foundation::Now();
  t = utc ? t.UTC() : t.Local();
  return foundation::ParseTimeFmt(pattern, t);
}

void LogCurrent(const std::string& name, bool utc) {
  if (utc) {
    runtime::Log()->Debugf("输出文件(当前)(采用UTC时间):%s", name);
  } else {
    runtime::Log()->Debugf("输出文件(当前)(采用本地时间):%s", name);
  }
}

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  return foundation::Sprintf("%s %s: %s", op, path, std::strerror(err));
}

// Writes everything, retrying short writes; the errno of the failure, or 0.
int WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(w));
  }
  return 0;
}

std::span<const std::uint8_t> FirstN(std::span<const std::uint8_t> bytes, int n) {
  return bytes.first(std::min(bytes.size(), static_cast<std::size_t>(std::max(n, 0))));
}

// "1" and texts that are not numbers mean UTC, any other number local time.
bool UtcFlag(std::string_view text) {
  auto v = ParseCommInt32(text);
  return !v || *v == 1;
}

// The flag (or settings) and the pattern after the key; nothing when the command is refused.
bool SplitFileCommand(std::string_view command, std::string_view key, std::string_view& head,
                      std::string_view& pattern) {
  if (!command.starts_with(key)) return false;
  auto rest = command.substr(key.size());
  if (rest.empty()) return false;
  auto parts = SplitCommParts(rest, 2);
  if (parts.size() < 2) return false;
  head = parts[0];
  pattern = parts[1];
  return true;
}

}  // namespace

CommRawFileWriter::CommRawFileWriter(std::string pattern, bool utc, int buf_size)
    : pattern_(std::move(pattern)), utc_(utc), buf_size_(buf_size) {}

CommRawFileWriter::~CommRawFileWriter() {
  if (fd_ >= 0) {
    (void)WriteAll(fd_, buf_);
    ::close(fd_);
  }
}

std::string CommRawFileWriter::CurrentFileName() const {
  return MakeName(pattern_, utc_, GetTimeCB);
}

void CommRawFileWriter::Start() { LogCurrent(CurrentFileName(), utc_); }

void CommRawFileWriter::Stop() { CloseFile(); }

bool CommRawFileWriter::Flush() {
  if (fd_ < 0 || buf_.empty()) return true;
  const int err = WriteAll(fd_, buf_);
  buf_.clear();
  if (err != 0) {
    runtime::Log()->Errf("%s", ErrnoText("write", lastfile_, err));
    return false;
  }
  return true;
}

void CommRawFileWriter::CloseFile() {
  if (fd_ < 0) return;
  Flush();
  ::close(fd_);
  fd_ = -1;
  buf_.clear();
  buf_.shrink_to_fit();
}

bool CommRawFileWriter::CheckFile() {
  const std::string name = CurrentFileName();
  if (name == lastfile_) {
    // Stopped within the period: the file is not opened again under the same name.
    if (fd_ < 0)
      runtime::Log()->Errf("%s", foundation::Sprintf("write %s: file already closed", name));
    return fd_ >= 0 && ReopenIfUnlinked();
  }
  CloseFile();
  if (foundation::FileIsExists(name)) {
    if (auto st = foundation::CheckRotateFile(name); !st) {
      runtime::Log()->Errf("%s", st.error().text);
      return false;
    }
  }
  if (auto st = foundation::ForceCreateFilePath(name); !st) {
    runtime::Log()->Errf("%s", st.error().text);
    return false;
  }
  auto fd = foundation::OpenOutputFile(name, kAppendFlags, kFileMode);
  if (!fd) {
    runtime::Log()->Errf("%s", fd.error().text);
    return false;
  }
  fd_ = *fd;
  lastfile_ = name;
  buf_.reserve(static_cast<std::size_t>(WBufSize()));
  return true;
}

bool CommRawFileWriter::ReopenIfUnlinked() {
  // Deleted from under the writer (a disk clean-up): what follows goes to the name again
  // instead of into a file nobody can reach.
  auto r = foundation::ReopenIfUnlinked(fd_, lastfile_, kAppendFlags, kFileMode);
  if (!r) runtime::Log()->Errf("%s", r.error().text);
  return r.has_value();
}

int CommRawFileWriter::Send(std::span<const std::uint8_t> bytes, int n) {
  if (!CheckFile()) return -1;
  auto data = FirstN(bytes, n);
  const auto cap = static_cast<std::size_t>(WBufSize());
  if (buf_.size() + data.size() > cap) {
    if (!Flush()) return -1;
    // A block at least as big as the buffer goes straight to the file.
    if (data.size() >= cap) {
      if (const int err = WriteAll(fd_, data); err != 0) {
        runtime::Log()->Errf("%s", ErrnoText("write", lastfile_, err));
        return -1;
      }
      return static_cast<int>(data.size());
    }
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return static_cast<int>(data.size());
}

CommRawFileReWriter::CommRawFileReWriter(std::string pattern, bool utc)
    : pattern_(std::move(pattern)), utc_(utc) {}

std::string CommRawFileReWriter::CurrentFileName() const {
  return MakeName(pattern_, utc_, GetTimeCB);
}

void CommRawFileReWriter::Start() { LogCurrent(CurrentFileName(), utc_); }

int CommRawFileReWriter::Send(std::span<const std::uint8_t> bytes, int n) {
  const std::string name = CurrentFileName();
  auto data = FirstN(bytes, n);
  // The block goes to a new file beside the name, which replaces the old one only once wholly
  // written: a failed write (a full disk) leaves the last good block in place, and a link at
  // the name is replaced, never followed.
  std::string tmp = name + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    runtime::Log()->Errf("%s", ErrnoText("open", name, errno));
    return -1;
  }
  std::string_view op = "write";
  int err = ::fchmod(fd, kFileMode) == 0 ? 0 : errno;
  if (err == 0) err = WriteAll(fd, data);
  if (::close(fd) != 0 && err == 0) {
    op = "close";
    err = errno;
  }
  if (err == 0 && ::rename(tmp.c_str(), name.c_str()) != 0) {
    op = "rename";
    err = errno;
  }
  if (err == 0) return static_cast<int>(data.size());
  ::unlink(tmp.c_str());
  runtime::Log()->Errf("%s", ErrnoText(op, name, err));
  return -1;
}

std::shared_ptr<CommRawFileWriter> NewCommFileWFromCmd(std::string_view command) {
  std::string_view flag, pattern;
  if (!SplitFileCommand(command, "filew://", flag, pattern)) return nullptr;
  return std::make_shared<CommRawFileWriter>(std::string(pattern), UtcFlag(flag), 0);
}

std::shared_ptr<CommRawFileWriter> NewCommFileWFromCmdEx(std::string_view command) {
  std::string_view settings, pattern;
  if (!SplitFileCommand(command, "filewEx://", settings, pattern)) return nullptr;
  bool utc = false;
  int buf_size = 0;
  if (!settings.empty()) {
    if (auto text = foundation::UnescapeEx(settings, foundation::kEscapeModeQueryComponent)) {
      if (auto conf = foundation::NewSVFromBuf(*text)) {
        utc = conf->IntByName("isutc", 0) == 1;
        buf_size =
            static_cast<int>(std::clamp<std::int64_t>(conf->IntByName("bufsize", 0), 0, 1 << 30));
      }
    }
  }
  return std::make_shared<CommRawFileWriter>(std::string(pattern), utc, buf_size);
}

std::shared_ptr<CommRawFileReWriter> NewCommFileREWFromCmd(std::string_view command) {
  std::string_view flag, pattern;
  if (!SplitFileCommand(command, "fileREW://", flag, pattern)) return nullptr;
  return std::make_shared<CommRawFileReWriter>(std::string(pattern), UtcFlag(flag));
}

}  // namespace channels
