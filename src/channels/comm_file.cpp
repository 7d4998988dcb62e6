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
#include "foundation/output_guard.h"
#include "foundation/super_value.h"
#include "foundation/url_escape.h"
#include "runtime/logger.h"

namespace channels {
namespace {

// Files are shared with the owner's group only, whichever channel made them.
constexpr mode_t kFileMode = 0660;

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
    : pattern_(std::move(pattern)),
      utc_(utc),
      buf_size_(buf_size),
      target_([this] { return Now(); },
              [](const foundation::Time& now) { return foundation::DateTimeString(now.Local()); },
              [] { return std::string(); }) {}

CommRawFileWriter::~CommRawFileWriter() { target_.Close(); }

foundation::Time CommRawFileWriter::Now() const { return GetTimeCB ? GetTimeCB() : foundation::Now(); }

std::string CommRawFileWriter::CurrentFileName() const {
  return MakeName(pattern_, utc_, GetTimeCB);
}

void CommRawFileWriter::Start() { LogCurrent(CurrentFileName(), utc_); }

void CommRawFileWriter::Stop() {
  stopped_ = target_.LastFile();
  target_.Close();
}

int CommRawFileWriter::Send(std::span<const std::uint8_t> bytes, int n) {
  const std::string name = CurrentFileName();
  auto data = FirstN(bytes, n);
  // Stopped within the period: the file is not opened again under the same name.
  if (!stopped_.empty() && name == stopped_) {
    runtime::Log()->Errf("%s", foundation::Sprintf("write %s: file already closed", name));
    return -1;
  }
  stopped_.clear();
  // A name met anew moves an older file of that name aside; the one this channel wrote (left
  // after a failed write, say) is appended to.
  if (name != target_.LastFile() && foundation::FileIsExists(name)) {
    if (auto st = foundation::CheckRotateFile(name); !st) {
      runtime::Log()->Errf("%s", st.error().text);
      return -1;
    }
  }
  if (target_.Switch(name, WBufSize(), data.size()) == -1) return -1;
  if (!target_.Write(data)) return -1;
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
  auto file = foundation::PartialFile::Create(name, kFileMode);
  if (!file) {
    runtime::Log()->Errf("%s", file.error().text);
    return -1;
  }
  const foundation::FdWrite w = foundation::WriteFd(file->fd(), data);
  if (w.stopped) {
    runtime::Log()->Errf("%s", ErrnoText("write", name, w.err != 0 ? w.err : EIO));
    return -1;
  }
  if (auto st = file->Replace(); !st) {
    runtime::Log()->Errf("%s", st.error().text);
    return -1;
  }
  return static_cast<int>(data.size());
}

runtime::Owner<CommRawFileWriter> NewCommFileWFromCmd(std::string_view command) {
  std::string_view flag, pattern;
  if (!SplitFileCommand(command, "filew://", flag, pattern)) return {};
  return runtime::MakeOwner<CommRawFileWriter>(std::string(pattern), UtcFlag(flag), 0);
}

runtime::Owner<CommRawFileWriter> NewCommFileWFromCmdEx(std::string_view command) {
  std::string_view settings, pattern;
  if (!SplitFileCommand(command, "filewEx://", settings, pattern)) return {};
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
  return runtime::MakeOwner<CommRawFileWriter>(std::string(pattern), utc, buf_size);
}

runtime::Owner<CommRawFileReWriter> NewCommFileREWFromCmd(std::string_view command) {
  std::string_view flag, pattern;
  if (!SplitFileCommand(command, "fileREW://", flag, pattern)) return {};
  return runtime::MakeOwner<CommRawFileReWriter>(std::string(pattern), UtcFlag(flag));
}

}  // namespace channels
