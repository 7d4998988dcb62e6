#pragma once
// Write-only channels that put what they are sent into files named from a time pattern
// ("#yyyy##mm##dd##hh#..."): "filew://<utc flag>/<pattern>" and
// "filewEx://<escaped JSON settings>/<pattern>" append through a write buffer to the file of
// the current period; "fileREW://<utc flag>/<pattern>" makes every block the whole content of
// the current period's file. Neither keeps listeners nor delivers events. Calls on one channel
// must not run concurrently (no lock of their own).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channels/comm.h"
#include "foundation/time_text.h"
#include "plugin/plg_raw_file.h"

namespace channels {

// The clock a file name is made from; unset means the current time.
using FileTimeSource = std::function<foundation::Time()>;

class CommRawFileWriter : public I_Comm {
 public:
  // The write buffer's size when WBufSize is 0 or less.
  static constexpr int kDefaultBufSize = 4096;

  CommRawFileWriter(std::string pattern, bool utc, int buf_size);
  // Whatever is still buffered reaches the file.
  ~CommRawFileWriter() override;
  CommRawFileWriter(const CommRawFileWriter&) = delete;
  CommRawFileWriter& operator=(const CommRawFileWriter&) = delete;

  void AddListener(const ListenerOwner&) override {}
  void RemoveListener(I_CommListener*) override {}
  // n bytes taken; -1 when no file could be opened or the write failed. Only whole blocks
  // reach the file: one that failed (a full disk) is cut back out and counted, with what was
  // buffered behind it, as not written; the next block opens the file again. A failure's log
  // line (one a minute at most) gives the running total not written, and the run's end (bytes
  // on disk again, or Stop) one line with the total.
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  void Start() override;
  void Stop() override;

  // The name the pattern gives for the current time.
  std::string CurrentFileName() const;
  bool IsUtcTime() const { return utc_; }
  int WBufSize() const { return buf_size_ > 0 ? buf_size_ : kDefaultBufSize; }
  const std::string& LastFile() const { return target_.LastFile(); }
  // Failures, and bytes taken that never reached a file; the last failure's text.
  std::int64_t ErrCnt() const { return target_.ErrCnt(); }
  std::int64_t NotWritten() const { return target_.NotWritten(); }
  const std::string& LastWarning() const { return target_.LastWarning(); }

  FileTimeSource GetTimeCB;

 private:
  foundation::Time Now() const;

  const std::string pattern_;
  const bool utc_;
  const int buf_size_;
  // The raw recorder's file side: whole blocks, losses counted, a log line a minute at most.
  plugin::RawFileTarget target_;
  std::string stopped_;  // the name open when the channel was stopped
};

class CommRawFileReWriter : public I_Comm {
 public:
  CommRawFileReWriter(std::string pattern, bool utc);

  void AddListener(const ListenerOwner&) override {}
  void RemoveListener(I_CommListener*) override {}
  // The n bytes become the file's whole content; n, or -1 when the file could not be
  // written.
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  void Start() override;
  void Stop() override {}

  std::string CurrentFileName() const;
  bool IsUtcTime() const { return utc_; }

  FileTimeSource GetTimeCB;

 private:
  const std::string pattern_;
  const bool utc_;
};

// The channels of the three file commands, or null when the command is refused.
runtime::Owner<CommRawFileWriter> NewCommFileWFromCmd(std::string_view command);
runtime::Owner<CommRawFileWriter> NewCommFileWFromCmdEx(std::string_view command);
runtime::Owner<CommRawFileReWriter> NewCommFileREWFromCmd(std::string_view command);

}  // namespace channels
